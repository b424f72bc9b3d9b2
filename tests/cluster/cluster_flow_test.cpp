// Whole flows through a real relay cluster: redis-server, three ferrovane-relay
// nodes and HAProxy in front, all on loopback. Members are placed on nodes by
// connecting to each node directly, or go through HAProxy; downloads go through
// HAProxy, which must route each one to the node that holds its upload.
#include "app/protocol.hpp"
#include "app/url.hpp"
#include "support/dev_certs.hpp"
#include "support/loopback_port.hpp"
#include "support/peer.hpp"
#include "support/redis_raw.hpp"
#include "support/relay_cluster.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

using relaytest::Peer;
using testsupport::RelayCluster;

const std::filesystem::path kRelay = FERROVANE_RELAY_BINARY;
const std::filesystem::path kHaproxyConfig = FERROVANE_HAPROXY_CFG;

// Every client of a test comes from 127.0.0.1: the address limits are raised,
// unless the test's own node arguments (which come after) set them.
std::unique_ptr<RelayCluster> startCluster(RelayCluster::Options options = {}) {
    options.nodeArgs.insert(options.nodeArgs.begin(),
                            {"--max-per-address", "400", "--max-channels-per-address", "400"});
    return std::make_unique<RelayCluster>(kRelay, kHaproxyConfig, std::move(options));
}

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RelayCluster::available())
            GTEST_SKIP() << "redis-server or haproxy is not installed";
    }
    void report(RelayCluster& cluster) {
        if (HasFailure()) {
            auto logs = cluster.logs();
            std::cerr << "cluster logs (end):\n"
                      << logs.substr(logs.size() - std::min<std::size_t>(logs.size(), 12000))
                      << "\n";
        }
    }
    std::string makeFile(std::size_t size, unsigned seed) {
        auto path = dir_ / ("file-" + std::to_string(seed) + "-" + std::to_string(size));
        testsupport::writeFile(path, testsupport::randomBytes(size, seed));
        return path.string();
    }

    testsupport::TempDir dir_{"ferrovane-cluster-flow"};
};

// One cluster for the tests that leave it as they found it.
class ClusterFlow : public ClusterTest {
protected:
    static void SetUpTestSuite() {
        if (!RelayCluster::available())
            return;
        cluster_ = startCluster();
        trust_ = std::make_unique<testsupport::TrustCa>(cluster_->caBundle());
    }
    static void TearDownTestSuite() {
        trust_.reset();
        cluster_.reset();
    }
    void TearDown() override {
        if (cluster_)
            report(*cluster_);
    }
    static RelayCluster& cluster() { return *cluster_; }

private:
    static std::unique_ptr<RelayCluster> cluster_;
    static std::unique_ptr<testsupport::TrustCa> trust_;
};

std::unique_ptr<RelayCluster> ClusterFlow::cluster_;
std::unique_ptr<testsupport::TrustCa> ClusterFlow::trust_;

TEST_F(ClusterFlow, membersOnDifferentNodesMoveFilesThroughTheUploadersNode) {
    Peer creator(cluster().node(0).endpoint());
    Peer joiner(cluster().node(1).endpoint());
    const auto id = relaytest::establish(creator, joiner);
    ASSERT_FALSE(id.empty());
    const auto proxy = cluster().proxy().endpoint();
    unsigned seed = 1;
    for (std::size_t size : {std::size_t{0}, std::size_t{32769}, std::size_t{50} << 20}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const auto path = makeFile(size, seed++);
        // Each way: the download is asked of HAProxy, which must find the uploader's node.
        auto there = relaytest::deliver(proxy, creator, joiner, id, path, "f.bin");
        EXPECT_TRUE(there.result.ok()) << there.result.failure.message();
        EXPECT_EQ(there.sha256, testsupport::sha256FileHex(path));
        EXPECT_EQ(there.key.rfind("n1.", 0), 0u) << there.key;
        auto back = relaytest::deliver(proxy, joiner, creator, id, path, "g.bin");
        EXPECT_TRUE(back.result.ok()) << back.result.failure.message();
        EXPECT_EQ(back.sha256, testsupport::sha256FileHex(path));
        EXPECT_EQ(back.key.rfind("n2.", 0), 0u) << back.key;
    }
    creator.send(app::composeCloseId(id));
    EXPECT_EQ(joiner.expect("Closed"), "Closed");
}

TEST_F(ClusterFlow, throughHaproxyMembersSeeTheirRealAddressesAndTransfer) {
    // establish() checks that "AskJoin" names 127.0.0.1, the client, not 127.0.0.5,
    // the proxy: the PROXY protocol header reached the node.
    Peer a(cluster().proxy().endpoint());
    Peer b(cluster().proxy().endpoint());
    const auto id = relaytest::establish(a, b, false);
    ASSERT_FALSE(id.empty());
    const auto path = makeFile(300000, 7);
    auto d = relaytest::deliver(cluster().proxy().endpoint(), a, b, id, path, "h.bin");
    EXPECT_TRUE(d.result.ok()) << d.result.failure.message();
    EXPECT_EQ(d.sha256, testsupport::sha256FileHex(path));
}

TEST_F(ClusterFlow, wrongPinsCountAcrossNodesAndEndTheChannel) {
    Peer creator(cluster().node(0).endpoint());
    creator.send(app::composeCreateShortId());
    const auto id = app::createdChannelId(creator.expect("Created "));
    ASSERT_FALSE(id.empty());
    // Each guess from another node; the count lives in Redis, not in a node.
    for (std::size_t attempt = 0; attempt < 3; ++attempt) {
        Peer guesser(cluster().node(1 + attempt % 2).endpoint());
        guesser.send(app::composeJoinId(id));
        guesser.expect("AskPin");
        auto ask = app::parseAskJoin(creator.expect("AskJoin "));
        ASSERT_TRUE(ask);
        const std::string wrong = ask->pin == "000000" ? "111111" : "000000";
        guesser.send(app::composePin(id, wrong));
        if (attempt < 2) {
            guesser.expect("AskPin");
            guesser.send(app::composeCloseId(id)); // not a member: refused, nothing changes
        } else {
            EXPECT_EQ(guesser.expect("NoChannel"), "NoChannel");
            EXPECT_EQ(creator.expect("Closed"), "Closed");
        }
    }
    Peer late(cluster().node(2).endpoint());
    late.send(app::composeJoinId(id));
    EXPECT_EQ(late.expect("NoChannel"), "NoChannel");
}

TEST_F(ClusterFlow, aStrangerOnAnotherNodeGetsNothingDone) {
    Peer creator(cluster().node(0).endpoint());
    Peer joiner(cluster().node(1).endpoint());
    const auto id = relaytest::establish(creator, joiner);
    ASSERT_FALSE(id.empty());
    Peer stranger(cluster().node(2).endpoint());
    stranger.send(app::composeFileMetadata(id, 5, "text/plain", "evil.txt"));
    stranger.send(app::composeFileAccepted(id));
    stranger.send(app::composePin(id, "123456"));
    stranger.send(app::composeCloseId(id));
    stranger.send(app::composeJoinId(id)); // full: answered, nothing else
    EXPECT_EQ(stranger.expect("NoChannel"), "NoChannel");
    // The members were told nothing, and their channel still works.
    const auto path = makeFile(1000, 3);
    auto d = relaytest::deliver(cluster().proxy().endpoint(), joiner, creator, id, path, "ok.bin");
    EXPECT_EQ(d.offeredName, "ok.bin") << "the first message the creator saw was another";
    EXPECT_TRUE(d.result.ok()) << d.result.failure.message();
    EXPECT_EQ(d.sha256, testsupport::sha256FileHex(path));
}

// Everything Redis holds, as text: every hash, stream, set and string.
std::string everythingIn(testsupport::RedisRaw& raw) {
    std::string all;
    auto add = [&all](const relay::cluster::RedisReply& r, auto& self) -> void {
        all += r.text;
        all += '\n';
        for (const auto& e : r.elements)
            self(e, self);
    };
    for (const auto& key : raw.run({"KEYS", "*"}).elements) {
        const auto type = raw.run({"TYPE", key.text}).text;
        if (type == "hash")
            add(raw.run({"HGETALL", key.text}), add);
        else if (type == "stream")
            add(raw.run({"XRANGE", key.text, "-", "+"}), add);
        else if (type == "set")
            add(raw.run({"SMEMBERS", key.text}), add);
        else if (type == "string")
            add(raw.run({"GET", key.text}), add);
    }
    return all;
}

TEST_F(ClusterFlow, keyMessagesWaitInRedisOnlyUntilTheyAreHandedOver) {
    Peer creator(cluster().node(0).endpoint());
    Peer joiner(cluster().node(1).endpoint());
    const auto id = relaytest::establish(creator, joiner);
    ASSERT_FALSE(id.empty());
    testsupport::RedisRaw raw(cluster().redis());
    const std::string mine = "Cr3at0rC0mmitment-_" + std::string(24, 'c');
    const std::string theirs = "J01nerC0mmitment_-" + std::string(25, 'j');
    creator.send("e2eCommit " + id + " " + mine);
    // Once the joiner has the offer made after it, the commitment is held.
    creator.send(app::composeFileMetadata(id, 1, "text/plain", "s.txt"));
    joiner.expect("Metadata ");
    EXPECT_NE(everythingIn(raw).find(mine), std::string::npos) << "the commitment is not held";

    joiner.send("e2eCommit " + id + " " + theirs);
    EXPECT_EQ(creator.expect("E2eCommit "), "E2eCommit " + theirs);
    EXPECT_EQ(joiner.expect("E2eCommit "), "E2eCommit " + mine);
    // Each node deletes the event it delivered once it has read it.
    const auto deadline = std::chrono::steady_clock::now() + relaytest::kWait;
    std::string held;
    while ((held = everythingIn(raw)).find(mine) != std::string::npos ||
           held.find(theirs) != std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still in redis:\n" << held;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST_F(ClusterFlow, channelsCreatedOnEveryNodeAreJoinedFromEveryOther) {
    for (std::size_t c = 0; c < cluster().size(); ++c) {
        for (std::size_t j = 0; j < cluster().size(); ++j) {
            SCOPED_TRACE("creator on " + RelayCluster::nodeId(c) + ", joiner on " +
                         RelayCluster::nodeId(j));
            Peer creator(cluster().node(c).endpoint());
            Peer joiner(cluster().node(j).endpoint());
            const auto id = relaytest::establish(creator, joiner, (c + j) % 2 == 0);
            ASSERT_FALSE(id.empty());
            joiner.send(app::composeCloseId(id));
            EXPECT_EQ(creator.expect("Closed"), "Closed");
        }
    }
}

// A two-node cluster of the test's own, with these node arguments.
class OwnCluster : public ClusterTest {
protected:
    explicit OwnCluster(std::vector<std::string> nodeArgs, std::vector<std::string> redisArgs = {})
        : nodeArgs_(std::move(nodeArgs)), redisArgs_(std::move(redisArgs)) {}
    void SetUp() override {
        ClusterTest::SetUp();
        if (IsSkipped())
            return;
        cluster_ = startCluster({.nodes = 2, .nodeArgs = nodeArgs_, .redisArgs = redisArgs_});
        trust_ = std::make_unique<testsupport::TrustCa>(cluster_->caBundle());
    }
    void TearDown() override {
        if (cluster_)
            report(*cluster_);
        trust_.reset();
        cluster_.reset();
    }
    std::unique_ptr<RelayCluster> cluster_;
    std::unique_ptr<testsupport::TrustCa> trust_;

private:
    std::vector<std::string> nodeArgs_;
    std::vector<std::string> redisArgs_;
};

// Tests that stop a node or Redis.
class ClusterFaults : public OwnCluster {
protected:
    ClusterFaults() : OwnCluster({}) {}
};

// Time limits, kept by the node where each channel was created, reach members
// on other nodes.
class ClusterTimes : public OwnCluster {
protected:
    ClusterTimes() : OwnCluster({"--pin-timeout", "1", "--idle-timeout", "3"}) {}
};

TEST_F(ClusterTimes, anUnansweredPinAndThenAnIdleChannelEndWithTimeoutOnEveryNode) {
    Peer creator(cluster_->node(0).endpoint());
    Peer late(cluster_->node(1).endpoint());
    const auto id = relaytest::askToJoin(creator, late).id;
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(late.expect("Timeout"), "Timeout");
    // Too late now; another device on that node can still join.
    late.send(app::composePin(id, "000000"));
    Peer joiner(cluster_->node(1).endpoint());
    joiner.send(app::composeJoinId(id));
    joiner.expect("AskPin");
    auto ask = app::parseAskJoin(creator.expect("AskJoin "));
    ASSERT_TRUE(ask);
    joiner.send(app::composePin(id, ask->pin));
    EXPECT_EQ(joiner.expect("Joined"), "Joined " + id);
    EXPECT_EQ(creator.expect("Joined"), "Joined " + id);
    // Nothing more: the channel idles out, for both.
    EXPECT_EQ(creator.expect("Timeout"), "Timeout");
    EXPECT_EQ(joiner.expect("Timeout"), "Timeout");
    Peer after(cluster_->node(1).endpoint());
    after.send(app::composeJoinId(id));
    EXPECT_EQ(after.expect("NoChannel"), "NoChannel");
}

TEST_F(ClusterFaults, aKilledNodesPeersHearClosed) {
    Peer creator(cluster_->node(1).endpoint());
    Peer joiner(cluster_->node(0).endpoint());
    const auto id = relaytest::establish(creator, joiner);
    ASSERT_FALSE(id.empty());
    ::kill(cluster_->node(1).pid(), SIGKILL);
    // The node's heartbeat runs out and another node ends what it held.
    EXPECT_EQ(joiner.expect("Closed"), "Closed");
    EXPECT_TRUE(cluster_->node(0).waitForLog("node n2 went away"));
    // The survivor goes on serving.
    Peer again(cluster_->node(0).endpoint());
    Peer other(cluster_->node(0).endpoint());
    EXPECT_FALSE(relaytest::establish(again, other).empty());
}

TEST_F(ClusterFaults, aDownloadFromANodeKilledMidTransferFailsVisibly) {
    Peer uploader(cluster_->node(1).endpoint());
    Peer receiver(cluster_->node(0).endpoint());
    const auto id = relaytest::establish(uploader, receiver);
    ASSERT_FALSE(id.empty());
    constexpr std::size_t kSize = 1 << 20;
    uploader.send(app::composeFileMetadata(id, kSize, "application/octet-stream", "big.bin"));
    auto offer = app::parseMetadata(receiver.expect("Metadata "));
    ASSERT_TRUE(offer);
    receiver.send(app::composeFileAccepted(id));
    uploader.expect("Accepted");
    std::atomic<std::size_t> received{0};
    auto download = std::async(std::launch::async, [&] {
        return app::download(
            app::downloadUrl(cluster_->proxy().endpoint(), offer->key, offer->fileName),
            [&](std::string_view piece) {
                received += piece.size();
                return true;
            });
    });
    // The first quarter goes through; then the uploader's node dies.
    const auto bytes = testsupport::randomBytes(kSize, 5);
    for (std::uint64_t n = 0; n < 64; ++n)
        uploader.send(app::composeFileBlock(id, n, std::string_view(bytes).substr(n * 4096, 4096)));
    for (int i = 0; i < 600 && received < 64 * 4096; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(received.load(), 64u * 4096) << "the download never got the first blocks";
    ::kill(cluster_->node(1).pid(), SIGKILL);
    const auto result = download.get();
    EXPECT_FALSE(result.ok()) << "a download cut at " << received.load() << " of " << kSize
                              << " bytes counted as whole";
    EXPECT_EQ(receiver.expect("Closed"), "Closed");
}

TEST_F(ClusterFaults, aDrainingNodeServesWhatItHoldsWhileNewcomersGoElsewhere) {
    Peer uploader(cluster_->node(0).endpoint());
    Peer receiver(cluster_->node(1).endpoint());
    const auto id = relaytest::establish(uploader, receiver);
    ASSERT_FALSE(id.empty());
    ::kill(cluster_->node(0).pid(), SIGQUIT);
    ASSERT_TRUE(cluster_->node(0).waitForLog("draining on SIGQUIT"));
    const auto opened = testsupport::countOf(cluster_->node(0).log(), "websocket open");

    // Newcomers through HAProxy all land on the other node and make channels there.
    for (int i = 0; i < 4; ++i) {
        Peer a(cluster_->proxy().endpoint());
        Peer b(cluster_->proxy().endpoint());
        EXPECT_FALSE(relaytest::establish(a, b).empty());
    }
    EXPECT_EQ(testsupport::countOf(cluster_->node(0).log(), "websocket open"), opened);

    // What the draining node holds still works: its member's upload, downloaded
    // through HAProxy from it.
    const auto path = makeFile(200000, 11);
    auto d =
        relaytest::deliver(cluster_->proxy().endpoint(), uploader, receiver, id, path, "d.bin");
    EXPECT_TRUE(d.result.ok()) << d.result.failure.message();
    EXPECT_EQ(d.sha256, testsupport::sha256FileHex(path));

    // Its last connection gone, it ends; the peer hears only the usual "Closed".
    uploader.send(app::composeCloseId(id));
    EXPECT_EQ(receiver.expect("Closed"), "Closed");
    uploader.client().Close();
    EXPECT_TRUE(cluster_->node(0).waitForLog("stopped"));
    EXPECT_FALSE(receiver.next(std::chrono::seconds(1)));
}

// A node stopped with SIGTERM ends cleanly (status 0; under the sanitizers that
// means nothing of its own left behind), and its members' peers hear "Closed".
TEST_F(ClusterFaults, aNodeStoppedWithSigtermEndsCleanlyAndItsPeersHearClosed) {
    Peer creator(cluster_->node(0).endpoint());
    Peer joiner(cluster_->node(1).endpoint());
    ASSERT_FALSE(relaytest::establish(creator, joiner).empty());
    EXPECT_EQ(cluster_->node(0).stop(), 0) << cluster_->node(0).log();
    EXPECT_EQ(joiner.expect("Closed"), "Closed");
}

// A node whose Redis is not there answers what it cannot do at once, keeps taking
// connections and stops when told to: nothing waits on the hub's own lock.
TEST_F(ClusterTest, aNodeWithoutRedisAnswersAtOnceKeepsServingAndStops) {
    const auto nowhere = "redis://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    testsupport::RelayProcess node(kRelay, {"--redis", nowhere, "--node-id", "lonely"});
    testsupport::TrustCa trust(node.caFile());
    for (int round = 0; round < 3; ++round) {
        Peer joiner(node.endpoint());
        joiner.send(app::composeJoinId("no-such-channel"));
        EXPECT_EQ(joiner.expect("NoChannel"), "NoChannel");
        joiner.send(app::composeCreateShortId());
        EXPECT_EQ(joiner.expect("Closed"), "Closed");
    }
    EXPECT_EQ(node.stop(), 0) << node.log();
}

TEST_F(ClusterFaults, redisGoneAndBackKeepsOpenChannelsAndNewOnesResume) {
    Peer creator(cluster_->node(0).endpoint());
    Peer joiner(cluster_->node(1).endpoint());
    const auto id = relaytest::establish(creator, joiner);
    ASSERT_FALSE(id.empty());

    cluster_->redis().stop();
    ASSERT_TRUE(cluster_->node(0).waitForLog("redis unreachable"));
    Peer newcomer(cluster_->node(0).endpoint());
    newcomer.send(app::composeCreateShortId());
    EXPECT_EQ(newcomer.expect("Closed"), "Closed") << "no new channel without Redis";

    cluster_->redis().restart();
    ASSERT_TRUE(cluster_->node(0).waitForLog("redis reachable again"));
    ASSERT_TRUE(cluster_->node(1).waitForLog("redis reachable again"));
    // The channel from before the outage is still there, on both nodes.
    const auto path = makeFile(70000, 9);
    auto d = relaytest::deliver(cluster_->proxy().endpoint(), creator, joiner, id, path, "a.bin");
    EXPECT_TRUE(d.result.ok()) << d.result.failure.message();
    EXPECT_EQ(d.sha256, testsupport::sha256FileHex(path));
    // And new channels are made again.
    Peer c(cluster_->node(1).endpoint());
    Peer j(cluster_->node(0).endpoint());
    EXPECT_FALSE(relaytest::establish(c, j).empty());
}

// --- what Redis holds, looked at and changed from outside ---

// The script's name of a channel's member ("<node>/<conn>"): 'c' creator, 'j' joiner.
std::string memberName(testsupport::RedisRaw& raw, const std::string& id, const char* field) {
    return raw.run({"HGET", "fv:c:" + id, field}).text;
}

// A member's record lives as long as its channel: both are kept alive together.
TEST_F(ClusterFaults, membersRecordsLiveAsLongAsTheirChannel) {
    Peer creator(cluster_->node(0).endpoint());
    Peer joiner(cluster_->node(1).endpoint());
    const auto id = relaytest::establish(creator, joiner);
    ASSERT_FALSE(id.empty());
    testsupport::RedisRaw raw(cluster_->redis());
    const auto creatorName = memberName(raw, id, "c");
    ASSERT_FALSE(creatorName.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    creator.send(app::composeFileMetadata(id, 10, "text/plain", "a.txt"));
    joiner.expect("Metadata ");
    const auto channelLeft = raw.run({"PTTL", "fv:c:" + id}).integer;
    const auto memberLeft = raw.run({"PTTL", "fv:m:" + creatorName}).integer;
    EXPECT_GT(channelLeft, 0);
    EXPECT_GE(memberLeft, channelLeft - 500)
        << "the member's record would expire " << channelLeft - memberLeft
        << " ms before its channel";
}

// A member whose record is gone (expired, lost) still ends its channel when it
// closes it or disconnects: its node knows the channel.
TEST_F(ClusterFaults, closeAndDisconnectEndAChannelWhoseMemberRecordsAreGone) {
    testsupport::RedisRaw raw(cluster_->redis());
    for (const bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect ? "disconnect" : "closeId");
        auto creator = std::make_unique<Peer>(cluster_->node(0).endpoint());
        Peer joiner(cluster_->node(1).endpoint());
        const auto id = relaytest::establish(*creator, joiner);
        ASSERT_FALSE(id.empty());
        for (const char* side : {"c", "j"})
            EXPECT_EQ(raw.run({"DEL", "fv:m:" + memberName(raw, id, side)}).integer, 1);
        if (disconnect)
            creator.reset();
        else
            creator->send(app::composeCloseId(id));
        EXPECT_EQ(joiner.expect("Closed"), "Closed");
        EXPECT_EQ(raw.run({"EXISTS", "fv:c:" + id}).integer, 0);
    }
}

// A node that stalls long enough for the others to take it for gone ends its
// channels; when it is back its own members hear so too, and it serves again.
TEST_F(ClusterFaults, aNodeTakenForGoneTellsItsOwnMembersWhenItIsBack) {
    Peer creator(cluster_->node(0).endpoint());
    Peer joiner(cluster_->node(1).endpoint());
    const auto id = relaytest::establish(creator, joiner);
    ASSERT_FALSE(id.empty());
    Peer pending(cluster_->node(0).endpoint());
    Peer other(cluster_->node(1).endpoint());
    other.send(app::composeCreateShortId());
    const auto otherId = app::createdChannelId(other.expect("Created "));
    pending.send(app::composeJoinId(otherId));
    EXPECT_EQ(pending.expect("AskPin"), "AskPin");
    other.expect("AskJoin ");

    ::kill(cluster_->node(0).pid(), SIGSTOP);
    EXPECT_TRUE(cluster_->node(1).waitForLog("node n1 went away"));
    EXPECT_EQ(joiner.expect("Closed"), "Closed");
    ::kill(cluster_->node(0).pid(), SIGCONT);
    EXPECT_EQ(creator.expect("Closed"), "Closed") << "the stalled node's creator was not told";
    EXPECT_EQ(pending.expect("NoChannel"), "NoChannel") << "its pending joiner was not told";
    creator.send(app::composeCreateShortId());
    EXPECT_NE(creator.expect("Created "), "");
}

// A leave that Redis never took (it stalled, and came back from its append-only
// file) is told again: the peer hears "Closed".
TEST_F(ClusterFaults, aLeaveLostWithAStalledRedisIsToldAgain) {
    Peer joiner(cluster_->node(1).endpoint());
    std::string id;
    {
        Peer creator(cluster_->node(0).endpoint());
        id = relaytest::establish(creator, joiner);
        ASSERT_FALSE(id.empty());
        // The append-only file has the channel before Redis stalls.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        cluster_->redis().pause();
    }
    ASSERT_TRUE(cluster_->node(0).waitForLog("disconnect"));
    ASSERT_TRUE(cluster_->node(0).waitForLog("redis unreachable"));
    cluster_->redis().kill();
    cluster_->redis().restart();
    EXPECT_EQ(joiner.expect("Closed"), "Closed");
    testsupport::RedisRaw raw(cluster_->redis());
    EXPECT_EQ(raw.run({"EXISTS", "fv:c:" + id}).integer, 0);
}

// A close that reaches its node while Redis is away is told once Redis is back:
// the peer hears "Closed" instead of staying in a channel its peer has left.
TEST_F(ClusterFaults, aCloseWhileRedisIsAwayIsToldWhenItIsBack) {
    Peer creator(cluster_->node(0).endpoint());
    Peer joiner(cluster_->node(1).endpoint());
    const auto id = relaytest::establish(creator, joiner);
    ASSERT_FALSE(id.empty());
    // The append-only file has the channel before Redis goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cluster_->redis().stop();
    ASSERT_TRUE(cluster_->node(0).waitForLog("redis unreachable"));
    creator.send(app::composeCloseId(id));
    ASSERT_TRUE(cluster_->node(0).waitForLog("cluster state: redis unavailable"));
    cluster_->redis().restart();
    EXPECT_EQ(joiner.expect("Closed"), "Closed");
    testsupport::RedisRaw raw(cluster_->redis());
    EXPECT_EQ(raw.run({"EXISTS", "fv:c:" + id}).integer, 0);
    // The creator may make a new channel at once.
    creator.send(app::composeCreateShortId());
    EXPECT_NE(creator.expect("Created "), "");
}

// A PIN that Redis never took (it stalled, the node gave up on the answer, and it
// was killed before it read the PIN) is told again once Redis is back: the joiner
// is answered instead of waiting for its PIN's time limit.
TEST_F(ClusterFaults, aPinLostWithAStalledRedisIsToldAgain) {
    Peer creator(cluster_->node(0).endpoint());
    Peer joiner(cluster_->node(1).endpoint());
    const auto [id, pin] = relaytest::askToJoin(creator, joiner);
    ASSERT_FALSE(id.empty());
    // The append-only file has the pending join before Redis stalls.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto unreachable = testsupport::countOf(cluster_->node(1).log(), "redis unreachable");
    cluster_->redis().pause();
    joiner.send(app::composePin(id, pin));
    ASSERT_TRUE(
        cluster_->node(1).waitForLog("redis unreachable", relaytest::kWait, unreachable + 1));
    cluster_->redis().kill();
    cluster_->redis().restart();
    EXPECT_EQ(joiner.expect("Joined"), "Joined " + id);
    EXPECT_EQ(creator.expect("Joined"), "Joined " + id);
}

// An event written while a node's connection for events is being made again is
// read when it is back: the uploader hears "Accepted".
TEST_F(ClusterFaults, eventsWrittenWhileANodesReaderReconnectsAreNotLost) {
    Peer uploader(cluster_->node(0).endpoint());
    Peer receiver(cluster_->node(1).endpoint());
    const auto id = relaytest::establish(uploader, receiver);
    ASSERT_FALSE(id.empty());
    uploader.send(app::composeFileMetadata(id, 10, "text/plain", "a.txt"));
    receiver.expect("Metadata ");
    testsupport::RedisRaw raw(cluster_->redis());
    ASSERT_TRUE(raw.killClientNamed("ferrovane-n1-events"));
    receiver.send(app::composeFileAccepted(id));
    EXPECT_EQ(uploader.expect("Accepted"), "Accepted");
}

// A pending join that Redis lost (it came back empty) ends with "NoChannel", its
// channel's creator hears "Closed".
TEST_F(ClusterFaults, aPendingJoinLostWithRedisEndsWithNoChannel) {
    Peer creator(cluster_->node(0).endpoint());
    Peer joiner(cluster_->node(1).endpoint());
    const auto id = relaytest::askToJoin(creator, joiner).id;
    ASSERT_FALSE(id.empty());
    {
        testsupport::RedisRaw raw(cluster_->redis());
        raw.run({"FLUSHALL"});
    }
    cluster_->redis().kill(); // and it starts again with nothing
    cluster_->redis().restart();
    EXPECT_EQ(joiner.expect("NoChannel"), "NoChannel");
    EXPECT_EQ(creator.expect("Closed"), "Closed");
}

// One client's flood while Redis stalls is not held by the node: the node reads
// no more of it than it may send on, its memory stays flat, and it serves when
// Redis is back.
TEST_F(ClusterFaults, aFloodWhileRedisStallsIsRefusedNotHeld) {
    auto rss = [&] {
        std::ifstream status("/proc/" + std::to_string(cluster_->node(0).pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stoll(line.substr(6)); // KiB
        return -1LL;
    };
    const auto before = rss();
    cluster_->redis().pause();
    {
        Peer flooder(cluster_->node(0).endpoint());
        // Until the connection is full or the node ends it.
        for (int i = 0; i < 5000; ++i)
            if (flooder.client().WriteMessage(app::composeJoinId("no-such-" + std::to_string(i))))
                break;
        // The node finds Redis gone (its answers time out) and answers what it reads.
        EXPECT_TRUE(cluster_->node(0).waitForLog("redis unreachable"));
        EXPECT_LT(rss() - before, 16 * 1024) << "KiB held for one client's flood";
    }
    cluster_->redis().resume();
    ASSERT_TRUE(cluster_->node(0).waitForLog("redis reachable again"));
    Peer c(cluster_->node(0).endpoint());
    Peer j(cluster_->node(1).endpoint());
    EXPECT_FALSE(relaytest::establish(c, j).empty());
}

// Redis started again from a long append-only file lets clients connect and name
// themselves while it loads it, and refuses the rest ("LOADING"). A node that comes
// back meanwhile tells the cluster of its departures only once Redis serves its
// data, so that they are not refused and lost.
class ClusterSlowRedisStart : public OwnCluster {
protected:
    // Half a millisecond to load each command of the file; Redis serves its
    // clients between every 1,024 of them.
    ClusterSlowRedisStart() : OwnCluster({}, {"--key-load-delay", "500"}) {}
};

TEST_F(ClusterSlowRedisStart, aLeaveToldWhileRedisLoadsItsDataIsNotLost) {
    Peer joiner(cluster_->node(1).endpoint());
    const auto disconnects = testsupport::countOf(cluster_->node(0).log(), "disconnect");
    {
        Peer creator(cluster_->node(0).endpoint());
        ASSERT_FALSE(relaytest::establish(creator, joiner).empty());
        // Commands enough for two seconds of loading.
        testsupport::RedisRaw raw(cluster_->redis());
        for (int i = 0; i < 4000; ++i)
            raw.run({"SET", "filler", std::to_string(i)});
        cluster_->redis().stop();
        ASSERT_TRUE(cluster_->node(0).waitForLog("redis unreachable"));
    }
    ASSERT_TRUE(cluster_->node(0).waitForLog("disconnect", relaytest::kWait, disconnects + 1));
    cluster_->redis().restart();
    EXPECT_EQ(joiner.expect("Closed"), "Closed");
}

// Creates from one address that arrive together cannot pass its channel limit.
class ClusterLimits : public OwnCluster {
protected:
    ClusterLimits() : OwnCluster({"--max-channels-per-address", "8"}) {}
};

TEST_F(ClusterLimits, simultaneousCreatesFromOneAddressStayWithinItsLimit) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 32; ++i)
        peers.push_back(std::make_unique<Peer>(cluster_->node(0).endpoint()));
    for (auto& p : peers)
        p->send(app::composeCreateShortId());
    int created = 0, closed = 0;
    for (auto& p : peers) {
        const auto answer = p->next();
        ASSERT_TRUE(answer);
        created += answer->rfind("Created ", 0) == 0;
        closed += *answer == "Closed";
    }
    EXPECT_EQ(created, 8);
    EXPECT_EQ(closed, 24);
}

} // namespace
