// The limits that keep a few clients from locking everyone else out, against
// the real ferrovane-relay over TLS on loopback, with clients on many source
// addresses (127.0.0.N) and small limits set by flags. On a cluster these limits
// are each node's own: every client here connects to node 0 (its channels still go
// through Redis).
#include "app/protocol.hpp"
#include "on_each_relay.hpp"
#include "support/bound_client.hpp"
#include "support/relay_process.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::BoundClient;
using testsupport::RelayProcess;

constexpr auto kWait = 10s;

class RelayLimits : public relaytest::OnEachRelay {
protected:
    // The process the clients connect to: the relay, or node 0.
    RelayProcess& node() const { return relay().process(0); }

    // An open WebSocket from `source`; a test failure when the relay refuses it.
    std::unique_ptr<BoundClient> client(const std::string& source) {
        auto c = std::make_unique<BoundClient>(source, node().port());
        std::string why;
        EXPECT_TRUE(c->startTls(kWait, &why)) << source << ": " << why;
        EXPECT_TRUE(c->openWebSocket(kWait)) << source;
        return c;
    }
    // A connection that never starts TLS.
    std::unique_ptr<BoundClient> bare(const std::string& source) {
        return std::make_unique<BoundClient>(source, node().port());
    }

    static std::string expect(BoundClient& c, const std::string& prefix) {
        auto m = c.next(kWait);
        EXPECT_TRUE(m) << "no message, expected " << prefix;
        if (!m)
            return {};
        EXPECT_EQ(m->substr(0, prefix.size()), prefix) << "got " << *m;
        return *m;
    }
    static std::string create(BoundClient& c) {
        c.send(app::composeCreateShortId());
        return app::createdChannelId(expect(c, "Created "));
    }
    // `b` joins the channel `a` created.
    static void join(BoundClient& a, BoundClient& b, const std::string& id) {
        b.send(app::composeJoinId(id));
        expect(b, "AskPin");
        auto ask = app::parseAskJoin(expect(a, "AskJoin "));
        ASSERT_TRUE(ask);
        b.send(app::composePin(id, ask->pin));
        expect(a, "Joined");
        expect(b, "Joined");
    }
    // `from` offers a file that `to` accepts; the download path.
    static std::string acceptOffer(BoundClient& from, BoundClient& to, const std::string& id) {
        from.send(app::composeFileMetadata(id, 1000, "application/octet-stream", "f.bin"));
        auto offer = app::parseMetadata(expect(to, "Metadata "));
        EXPECT_TRUE(offer);
        if (!offer)
            return {};
        to.send(app::composeFileAccepted(id));
        expect(from, "Accepted");
        return "/download/" + offer->key + "/" + offer->fileName;
    }
    static bool alive(BoundClient& c) { return !c.waitClosed(300ms); }
};

TEST_P(RelayLimits, aFullRelayEvictsTheOldestIdleConnectionOfTheHeaviestAddress) {
    start({"--max-connections", "7", "--max-per-address", "5", "--log-rate", "1000"});
    const std::string A = "127.0.0.2", B = "127.0.0.3", C = "127.0.0.4";
    // A: a channel member first, then a download, then three idle connections.
    auto a1 = client(A);
    auto b1 = client(B);
    auto id = create(*a1);
    join(*a1, *b1, id);
    auto path = acceptOffer(*a1, *b1, id);
    auto download = bare(A);
    ASSERT_TRUE(download->startTls(kWait));
    ASSERT_EQ(download->get(path, kWait), "HTTP/1.1 200 OK");
    auto a2 = client(A);
    auto a3 = client(A);
    auto a4 = client(A);
    auto b2 = client(B); // seven: full

    auto c1 = client(C);
    EXPECT_EQ(create(*c1).empty(), false);
    EXPECT_TRUE(a2->waitClosed(kWait)) << "the oldest idle connection of the heaviest address";
    EXPECT_TRUE(alive(*a1)) << "a channel member";
    EXPECT_TRUE(alive(*b1)) << "a channel member";
    EXPECT_TRUE(node().log().find("transfer failed") == std::string::npos) << "the download";

    auto c2 = client(C); // A (3) still holds more than C would (2)
    EXPECT_TRUE(a3->waitClosed(kWait));
    for (auto* survivor : {a4.get(), b2.get(), c1.get()})
        EXPECT_TRUE(alive(*survivor));

    // A, B and C hold two each: nobody is heavier than the newcomer would be.
    auto c3 = bare(C);
    EXPECT_FALSE(c3->startTls(kWait));
    EXPECT_TRUE(alive(*a4));
    EXPECT_TRUE(alive(*b2));
    EXPECT_TRUE(node().waitForLog("refused connection from 127.0.0.4", kWait));
}

// A device between asking to join and giving the PIN is in the middle of using the
// relay, not idle: the user is reading the PIN off the other screen.
TEST_P(RelayLimits, aDeviceWaitingToGiveItsPinIsNotEvicted) {
    start({"--max-connections", "4", "--max-per-address", "4", "--log-rate", "1000"});
    const std::string A = "127.0.0.8";
    auto creator = client(A);
    auto id = create(*creator);
    auto joiner = client(A);
    joiner->send(app::composeJoinId(id));
    expect(*joiner, "AskPin");
    auto ask = app::parseAskJoin(expect(*creator, "AskJoin "));
    ASSERT_TRUE(ask);
    auto idle1 = client(A);
    auto idle2 = client(A); // four: full

    auto newcomer = client("127.0.0.9");
    EXPECT_FALSE(create(*newcomer).empty());
    EXPECT_TRUE(idle1->waitClosed(kWait)) << "the oldest idle connection";
    joiner->send(app::composePin(id, ask->pin));
    expect(*creator, "Joined");
    expect(*joiner, "Joined");
}

TEST_P(RelayLimits, connectionsThatNeverStartTlsAreEvictedFirst) {
    start({"--max-connections", "4", "--max-per-address", "4", "--log-rate", "1000"});
    std::vector<std::unique_ptr<BoundClient>> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(bare("127.0.0.15"));
    ASSERT_TRUE(node().waitForLog("connect 127.0.0.15", kWait, 4));
    auto fresh = client("127.0.0.6");
    EXPECT_FALSE(create(*fresh).empty());
}

TEST_P(RelayLimits, channelsPerAddressAreBounded) {
    start({"--max-channels-per-address", "2", "--log-rate", "1000"});
    auto a1 = client("127.0.0.2"), a2 = client("127.0.0.2"), a3 = client("127.0.0.2");
    auto b = client("127.0.0.3");
    auto first = create(*a1);
    EXPECT_FALSE(create(*a2).empty());
    a3->send(app::composeCreateShortId());
    expect(*a3, "Closed");
    EXPECT_FALSE(create(*b).empty()) << "another address is not held back";
    a1->send(app::composeCloseId(first));
    EXPECT_TRUE(node().waitForLog("channel closed channel=" + first, kWait));
    EXPECT_FALSE(create(*a3).empty()) << "a closed channel makes room";
    EXPECT_TRUE(node().waitForLog("channel limit for its address reached"));
}

TEST_P(RelayLimits, downloadsPassTheAddressLimitWhileTheirUploaderIsConnected) {
    // Everyone behind one NAT address, which may hold two connections.
    start({"--max-per-address", "2", "--log-rate", "1000"});
    const std::string nat = "127.0.0.7";
    auto up = client(nat), down = client(nat);
    auto id = create(*up);
    join(*up, *down, id);
    auto path = acceptOffer(*up, *down, id);
    auto download = bare(nat);
    ASSERT_TRUE(download->startTls(kWait));
    EXPECT_EQ(download->get(path, kWait), "HTTP/1.1 200 OK");

    // The limit still holds for everything else.
    auto third = bare(nat);
    ASSERT_TRUE(third->startTls(kWait));
    EXPECT_FALSE(third->openWebSocket(kWait));
    auto guess = bare(nat);
    ASSERT_TRUE(guess->startTls(kWait));
    EXPECT_EQ(guess->get("/download/00000000000000000000000000000000/f.bin", kWait),
              "HTTP/1.1 404 Not Found");
}

// Each flood, from an address of its own; the log may hold the burst, five
// lines a second after it, and the reports of what was left out.
TEST_P(RelayLimits, floodsLeaveFewLogLines) {
    // The default log rate, which a test cluster's nodes would not have otherwise.
    start({"--max-per-address", "2", "--log-rate", "5"});
    struct Flood {
        const char* name;
        std::string address;
        std::function<void(const std::string&)> run;
    };
    const Flood floods[] = {
        {"creates on one connection", "127.0.0.8",
         [&](const std::string& address) {
             auto c = client(address);
             for (int i = 0; i < 2000; ++i)
                 c->send(app::composeCreateShortId());
             for (int i = 0; i < 2000; ++i)
                 if (!c->next(kWait))
                     break;
         }},
        {"connections refused", "127.0.0.9",
         [&](const std::string& address) {
             std::vector<std::unique_ptr<BoundClient>> held;
             for (int i = 0; i < 4; ++i) // its limit and as many provisional
                 held.push_back(bare(address));
             for (int i = 0; i < 1000; ++i)
                 bare(address);
         }},
    };
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        auto began = std::chrono::steady_clock::now();
        flood.run(flood.address);
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began);
        ASSERT_TRUE(node().waitForLog("log lines about " + flood.address, kWait));
        auto lines = testsupport::countOf(node().log(), flood.address);
        EXPECT_LE(lines, 20 + 5 * seconds.count() + 3) << "in " << seconds.count() << " s";
    }
}

// The soft and hard limit, "64 2048".
std::string openFilesLimits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(14));
            std::string soft, hard;
            fields >> soft >> hard;
            return soft + " " + hard;
        }
    }
    return {};
}

TEST_P(RelayLimits, theSoftDescriptorLimitIsRaisedToTheHardOne) {
    start({}, {64, 2048});
    EXPECT_EQ(openFilesLimits(node().pid()), "2048 2048");
}

TEST_P(RelayLimits, clientsArriveWhileDescriptorsRunShortAreRefusedAtOnce) {
    start({"--max-per-address", "32", "--log-rate", "1000"}, {48, 48});
    // Bare connections hold the relay's descriptors for its 10 s limit.
    std::vector<std::unique_ptr<BoundClient>> held;
    for (int a = 10; a < 13; ++a)
        for (int i = 0; i < 25; ++i)
            held.push_back(bare("127.0.0." + std::to_string(a)));
    ASSERT_TRUE(node().waitForLog("Too many open files", kWait));

    auto late = bare("127.0.0.20");
    std::string why;
    EXPECT_FALSE(late->startTls(5s, &why));
    EXPECT_NE(why, "timed out") << "the client was left waiting in the backlog";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(testsupport::countOf(node().log(), "Too many open files"), 1u);
}

ON_EACH_RELAY(RelayLimits);

} // namespace
