// Who may create on a private relay, and the minute's limit on its log lines.
#include "relay/create_gate.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(CreateGate, admitsOnlyAddressesInsideItsRanges) {
    std::vector<relay::AddressRange> ranges;
    for (const char* r : {"192.0.2.0/24", "2001:db8:1::/48", "198.51.100.7"})
        ranges.push_back(*relay::parseAddressRange(r));
    const relay::CreateGate gate(ranges);
    const std::pair<const char*, bool> cases[] = {
        {"192.0.2.1", true},        {"192.0.2.255", true},   {"192.0.3.1", false},
        {"::ffff:192.0.2.9", true}, // a dual-stack socket's name for an IPv4 client
        {"198.51.100.7", true},     {"198.51.100.8", false}, {"2001:db8:1:ffff::5", true},
        {"2001:db8:2::5", false},   {"::1", false},          {"", false},
        {"not an address", false},
    };
    for (const auto& [address, allowed] : cases)
        EXPECT_EQ(gate.allows(address), allowed) << address;

    // An empty list of ranges means no restriction, not that nobody may create.
    const relay::CreateGate open({});
    EXPECT_TRUE(open.allows("203.0.113.1"));
    EXPECT_TRUE(open.allows("2001:db8::1"));
}

TEST(CreateGate, logsEachAddressAtMostOnceAMinute) {
    relay::CreateGate::MinuteLimit limit;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Step {
        const char* address;
        std::chrono::seconds at;
        bool logged;
    };
    const Step steps[] = {
        {"192.0.2.1", 0s, true},   {"192.0.2.1", 1s, false},  {"192.0.2.2", 1s, true},
        {"192.0.2.1", 59s, false}, {"192.0.2.1", 60s, true},  {"192.0.2.1", 119s, false},
        {"192.0.2.2", 61s, true},  {"192.0.2.1", 120s, true},
    };
    for (const auto& s : steps)
        EXPECT_EQ(limit.take(s.address, t0 + s.at), s.logged)
            << s.address << " at " << s.at.count();
}

TEST(CreateGate, forgetsStaleAddressesOnceItRemembersMany) {
    relay::CreateGate::MinuteLimit limit;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    for (int i = 0; i < 4096; ++i)
        ASSERT_TRUE(limit.take("a" + std::to_string(i), t0));
    // With 4096 fresh addresses remembered, even one never seen before goes unlogged. At 60s the
    // entries of t0 have aged out and make room, and a0 counts as new again.
    EXPECT_FALSE(limit.take("newcomer", t0 + 1s)) << "nothing is stale yet";
    EXPECT_TRUE(limit.take("newcomer", t0 + 60s)) << "the old ones are stale";
    EXPECT_TRUE(limit.take("a0", t0 + 61s));
}

} // namespace
