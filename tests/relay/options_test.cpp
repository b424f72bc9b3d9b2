// The command line: values, defaults and the mistakes that stop the relay.
#include "relay/options.hpp"

#include <gtest/gtest.h>

namespace {

using relay::Options;

TEST(RelayOptions, takesValuesInBothSpellings) {
    auto r = relay::parseOptions({"--cert", "c.pem", "--key=k.pem", "--port=8443", "--listen",
                                  "127.0.0.1", "--idle-timeout", "5", "--max-per-address", "3",
                                  "--pin-attempts=2", "--max-channels-per-address", "4",
                                  "--log-rate=9", "--drain-timeout", "7"});
    ASSERT_TRUE(std::holds_alternative<Options>(r));
    auto o = std::get<Options>(r);
    EXPECT_EQ(o.cert, "c.pem");
    EXPECT_EQ(o.key, "k.pem");
    EXPECT_EQ(o.port, 8443);
    EXPECT_EQ(o.listen, "127.0.0.1");
    EXPECT_EQ(o.limits.idle, std::chrono::seconds(5));
    EXPECT_EQ(o.limits.maxPerAddress, 3u);
    EXPECT_EQ(o.limits.pinAttempts, 2u);
    EXPECT_EQ(o.limits.maxChannelsPerAddress, 4u);
    EXPECT_EQ(o.limits.logLinesPerSecond, 9u);
    EXPECT_EQ(o.drainTimeout, std::chrono::seconds(7));
}

TEST(RelayOptions, defaultsToPort443) {
    auto r = relay::parseOptions({"--dev-ca", "dir"});
    ASSERT_TRUE(std::holds_alternative<Options>(r));
    EXPECT_EQ(std::get<Options>(r).port, 443);
    EXPECT_EQ(std::get<Options>(r).devCaDir, "dir");
    EXPECT_EQ(std::get<Options>(r).drainTimeout, std::chrono::hours(1));
}

TEST(RelayOptions, helpWins) {
    EXPECT_TRUE(std::holds_alternative<relay::ShowHelp>(relay::parseOptions({"--help"})));
    EXPECT_TRUE(
        std::holds_alternative<relay::ShowHelp>(relay::parseOptions({"--port", "1", "--help"})));
}

TEST(RelayOptions, refusesMistakes) {
    const std::vector<std::vector<std::string>> cases = {
        {},                  // no certificate at all
        {"--cert", "c.pem"}, // key missing
        {"--dev-ca", "d", "--cert", "c", "--key", "k"},
        {"--dev-ca"}, // value missing
        {"--dev-ca", "d", "--port", "65536"},
        {"--dev-ca", "d", "--port", "-1"},
        {"--dev-ca", "d", "--port", "12ab"},
        {"--dev-ca", "d", "--idle-timeout", "0"},
        {"--dev-ca", "d", "--drain-timeout", "0"},
        {"--dev-ca", "d", "--max-message", "10"},
        {"--dev-ca", "d", "--frobnicate"},
        {"--dev-ca", "d", "--max-channels-per-address", "0"},
        {"--dev-ca", "d", "--log-rate", "0"},
        {"--dev-ca", "d", "extra"},
    };
    for (const auto& args : cases) {
        auto r = relay::parseOptions(args);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << ::testing::PrintToString(args);
        EXPECT_FALSE(std::get<std::string>(r).empty());
    }
}

} // namespace
