// The hub's rules without a network: members that record what they are told, one
// channel between them, one transfer through it. Each runs on a single relay's Hub
// and on a cluster node's ClusterHub (in this process, on a real redis-server),
// which answers through Redis: a test waits for what it expects to be told.
#include "relay/cluster/cluster_hub.hpp"
#include "relay/hub.hpp"
#include "relay/hub_lock.hpp"
#include "relay/node_transfers.hpp"
#include "relay/transfer.hpp"
#include "support/redis_server.hpp"
#include "support/relay_under_test.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using relay::Transfer;
using namespace std::chrono_literals;

// How long anything may take to be told; never a measure of speed.
constexpr auto kWait = 60s;

// Waits until `done()` holds; whether it did within kWait.
template <typename F> bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class RecordingMember : public relay::Member {
public:
    explicit RecordingMember(std::string address)
        : address_(std::move(address)), logName_(address_ + ":1") {}
    void deliver(std::string message) override {
        // A real session may answer at once and ask the hub again.
        EXPECT_FALSE(relay::HubLock::held()) << "delivered under the hub's lock: " << message;
        std::lock_guard lock(mutex_);
        told_.push_back(std::move(message));
        changed_.notify_all();
    }
    const std::string& address() const override { return address_; }
    const std::string& logName() const override { return logName_; }

    // The first message beginning with `prefix` told after the `seen` first ones,
    // waiting for it; empty when none came.
    std::string await(const std::string& prefix, std::size_t& seen) {
        std::unique_lock lock(mutex_);
        std::string found;
        changed_.wait_for(lock, kWait, [&] {
            for (; seen < told_.size(); ++seen) {
                if (told_[seen].rfind(prefix, 0) == 0) {
                    found = told_[seen++];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The next message beginning with `prefix`, waiting for it.
    std::string await(const std::string& prefix) { return await(prefix, awaited_); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t awaited_ = 0;
    std::vector<std::string> told_;
    const std::string address_, logName_;
};

class IdleSink : public relay::TransferSink {
public:
    void wake() override {}
};

// The download side of a transfer, as the download session drives it.
struct Drained {
    std::string bytes;
    Transfer::Pull::Kind end = Transfer::Pull::Kind::wait;
};
Drained drain(Transfer& t) {
    Drained d;
    for (int i = 0; i < 1000; ++i) {
        auto p = t.pull();
        if (p.kind != Transfer::Pull::Kind::data) {
            d.end = p.kind;
            return d;
        }
        std::size_t n = 0;
        for (const auto& c : p.chunks) {
            d.bytes.append(c.data());
            n += c.data().size();
        }
        t.written(n);
    }
    return d;
}

// A cluster node's hub in this process, on its own redis-server.
class ClusterNode {
public:
    explicit ClusterNode(const relay::Limits& limits) {
        std::string error;
        auto address = relay::cluster::parseRedisUrl(redis_.url(), error);
        redisClient_ = relay::cluster::RedisClient::create(io_.get_executor(), {*address});
        hub_ = relay::cluster::ClusterHub::create(limits, {"t1"}, redisClient_);
        hub_->start();
        thread_ = std::thread([this] { io_.run(); });
        if (!eventually([&] { return redisClient_->up(); }))
            throw std::runtime_error("the hub never reached redis-server");
    }
    ~ClusterNode() {
        hub_->stop();
        work_.reset();
        thread_.join();
    }
    relay::Channels& hub() { return *hub_; }

private:
    testsupport::RedisServer redis_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(io_);
    std::shared_ptr<relay::cluster::RedisClient> redisClient_;
    std::shared_ptr<relay::cluster::ClusterHub> hub_;
    std::thread thread_;
};

using HubKind = testsupport::RelayUnderTest::Kind;

class HubTransfer : public ::testing::TestWithParam<HubKind> {
protected:
    void SetUp() override {
        if (GetParam() == HubKind::single) {
            single_ = std::make_unique<relay::Hub>(limits);
            return;
        }
        if (!testsupport::RedisServer::available())
            GTEST_SKIP() << "redis-server is not installed";
        node_ = std::make_unique<ClusterNode>(limits);
    }
    relay::Channels& hub() { return single_ ? *single_ : node_->hub(); }

    // A channel between two new members, `sender` and `receiver`, and an offer of
    // kSize bytes whose download key is `key`.
    void offered() {
        sender = std::make_shared<RecordingMember>("10.0.0.1");
        receiver = std::make_shared<RecordingMember>("10.0.0.2");
        ASSERT_TRUE(hub().create(sender, true));
        id = sender->await("Created ").substr(8);
        ASSERT_TRUE(hub().join(receiver, id));
        const auto ask = sender->await("AskJoin ");
        ASSERT_TRUE(hub().pin(receiver, id, ask.substr(ask.rfind(' ') + 1)));
        ASSERT_FALSE(receiver->await("Joined").empty());
        ASSERT_TRUE(hub().offer(sender, id, kSize, "application/octet-stream", "f.bin"));
        const auto metadata = receiver->await("Metadata ");
        key = metadata.substr(metadata.rfind(':') + 1);
    }

    // The offer accepted, and its download begun.
    void begin() {
        ASSERT_NO_FATAL_FAILURE(offered());
        ASSERT_TRUE(hub().accept(receiver, id));
        ASSERT_FALSE(sender->await("Accepted").empty());
        transfer = hub().transfers().claim(key, "f.bin");
        ASSERT_TRUE(transfer);
        ASSERT_TRUE(transfer->attach(std::make_shared<IdleSink>()));
    }

    // Every block and "FileSent ", none of it taken by the download yet.
    void upload() {
        for (std::uint64_t n = 0; n * kBlock < kSize; ++n) {
            const auto target = hub().block(sender, id, n);
            ASSERT_TRUE(target.transfer);
            const std::string data(std::min(kBlock, kSize - n * kBlock),
                                   static_cast<char>('a' + n));
            target.transfer->push(n, Transfer::Chunk{"FileBlock x " + data, 12}, [] {});
        }
        ASSERT_TRUE(hub().sent(sender, id));
    }

    static constexpr std::uint64_t kSize = 100000, kBlock = 32768;
    relay::Limits limits;
    std::unique_ptr<relay::Hub> single_;
    std::unique_ptr<ClusterNode> node_;
    std::shared_ptr<RecordingMember> sender, receiver;
    std::string id, key;
    std::shared_ptr<Transfer> transfer;
};

// A download request's wait, counting how often it is woken (on the cluster's thread,
// while the test reads the count).
struct CountedWait {
    explicit CountedWait(std::string address) : wait(std::make_shared<relay::AcceptanceWait>()) {
        wait->addressKey = std::move(address);
        wait->wake = [woken = woken] {
            EXPECT_FALSE(relay::HubLock::held()) << "woken under the hub's lock";
            ++*woken;
        };
    }
    std::shared_ptr<relay::AcceptanceWait> wait;
    std::shared_ptr<std::atomic<int>> woken = std::make_shared<std::atomic<int>>(0);
};

// The receiver's acceptance goes on its WebSocket, its download request on another
// connection that a busy relay may serve first: only that request may wait, and
// the acceptance wakes it.
TEST_P(HubTransfer, aDownloadAskedForBeforeItsAcceptanceWaitsOnlyForThatOffer) {
    offered();
    EXPECT_FALSE(hub().transfers().claim(key, "f.bin"));
    CountedWait early("10.0.0.2"), otherName("10.0.0.2"), unknown("10.0.0.2");
    EXPECT_TRUE(hub().transfers().awaitAcceptance(key, "f.bin", early.wait));
    EXPECT_FALSE(hub().transfers().awaitAcceptance(key, "g.bin", otherName.wait)) << "another name";
    EXPECT_FALSE(hub().transfers().awaitAcceptance(std::string(32, '0'), "f.bin", unknown.wait))
        << "an unknown key";
    EXPECT_EQ(early.woken->load(), 0);
    ASSERT_TRUE(hub().accept(receiver, id));
    EXPECT_TRUE(eventually([&] { return early.woken->load() == 1; }))
        << "the acceptance wakes the waiting request";
    EXPECT_TRUE(hub().transfers().claim(key, "f.bin"));
    CountedWait late("10.0.0.2");
    EXPECT_FALSE(hub().transfers().awaitAcceptance(key, "f.bin", late.wait))
        << "accepted: no more waiting";
    EXPECT_EQ(otherName.woken->load() + unknown.woken->load() + late.woken->load(), 0);
}

// Waiting requests are bounded per address, a request that gave up frees its
// place, and an offer that goes wakes its waiting requests to hear so.
TEST_P(HubTransfer, waitsForAnAcceptanceAreBoundedPerAddressAndEndWithTheOffer) {
    offered();
    std::vector<CountedWait> waits;
    for (std::size_t i = 0; i < relay::NodeTransfers::kWaitsPerAddress; ++i) {
        waits.emplace_back("10.0.0.9");
        EXPECT_TRUE(hub().transfers().awaitAcceptance(key, "f.bin", waits.back().wait)) << i;
    }
    CountedWait oneTooMany("10.0.0.9"), elsewhere("10.0.0.10");
    EXPECT_FALSE(hub().transfers().awaitAcceptance(key, "f.bin", oneTooMany.wait));
    EXPECT_TRUE(hub().transfers().awaitAcceptance(key, "f.bin", elsewhere.wait));
    waits.front().wait.reset(); // its session gave up
    EXPECT_TRUE(hub().transfers().awaitAcceptance(key, "f.bin", oneTooMany.wait));

    ASSERT_TRUE(hub().close(sender, id));
    ASSERT_FALSE(receiver->await("Closed").empty());
    // The cluster wakes them on its own thread, in the order they began to wait.
    EXPECT_TRUE(
        eventually([&] { return elsewhere.woken->load() == 1 && oneTooMany.woken->load() == 1; }));
    for (std::size_t i = 1; i < waits.size(); ++i)
        EXPECT_EQ(waits[i].woken->load(), 1) << i;
    EXPECT_EQ(oneTooMany.woken->load(), 1);
    EXPECT_EQ(elsewhere.woken->load(), 1);
    EXPECT_EQ(waits.front().woken->load(), 0);
    EXPECT_FALSE(hub().transfers().claim(key, "f.bin"));
}

TEST_P(HubTransfer, whatTheRelayHoldsIsDeliveredWhenTheSenderLeavesAfterSendingIt) {
    const struct {
        const char* name;
        void (*leave)(relay::Channels&, const std::shared_ptr<RecordingMember>&,
                      const std::string&);
    } cases[] = {
        {"disconnect",
         [](relay::Channels& h, const auto& m, const std::string&) { h.leave(m.get()); }},
        {"closeId",
         [](relay::Channels& h, const auto& m, const std::string& id) { h.close(m, id); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin();
        upload();
        c.leave(hub(), sender, id);
        EXPECT_FALSE(receiver->await("Closed").empty());
        const auto d = drain(*transfer);
        EXPECT_EQ(d.end, Transfer::Pull::Kind::complete);
        EXPECT_EQ(d.bytes.size(), kSize);
        EXPECT_TRUE(transfer->succeeded());
    }
}

TEST_P(HubTransfer, aChannelClosedWhileItsDownloadWritesTheLastBytesFailsNothing) {
    // The receiver may hold every byte before the relay saw its last write end, and
    // close the channel then, before the sender's "FileSent " came.
    const struct {
        const char* name;
        bool handedOut; // the download has taken every byte to write
    } cases[] = {{"every byte taken by the download", true},
                 {"every byte here, none taken", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin();
        for (std::uint64_t n = 0; n * kBlock < kSize; ++n) {
            const auto target = hub().block(sender, id, n);
            ASSERT_TRUE(target.transfer);
            const std::string data(std::min(kBlock, kSize - n * kBlock), 'x');
            target.transfer->push(n, Transfer::Chunk{"FileBlock x " + data, 12}, [] {});
        }
        std::size_t taken = 0;
        if (c.handedOut) {
            for (const auto& chunk : transfer->pull().chunks)
                taken += chunk.data().size();
            ASSERT_EQ(taken, kSize);
        }
        ASSERT_TRUE(hub().close(receiver, id));
        EXPECT_FALSE(sender->await("Closed").empty());
        if (!c.handedOut) {
            std::size_t fromTheStart = 0; // before or after "Closed"
            EXPECT_FALSE(sender->await("TransferFailed ", fromTheStart).empty())
                << "without FileSent";
            EXPECT_EQ(transfer->state(), Transfer::State::failed);
            continue;
        }
        // Whatever the channel's end does is done once a later change is answered.
        ASSERT_TRUE(hub().create(sender, true));
        EXPECT_FALSE(sender->await("Created ").empty());
        EXPECT_NE(transfer->state(), Transfer::State::failed);
        transfer->written(taken);
        EXPECT_EQ(transfer->pull().kind, Transfer::Pull::Kind::complete);
        EXPECT_TRUE(transfer->succeeded());
    }
}

TEST_P(HubTransfer, aSenderThatLeavesBeforeTheEndStillFailsTheDownload) {
    begin();
    const auto target = hub().block(sender, id, 0);
    ASSERT_TRUE(target.transfer);
    target.transfer->push(0, Transfer::Chunk{"FileBlock x " + std::string(kBlock, 'a'), 12}, [] {});
    hub().leave(sender.get());
    EXPECT_EQ(drain(*transfer).end, Transfer::Pull::Kind::failed);
}

TEST_P(HubTransfer, aDeliveryLeftBehindByItsChannelStillEndsWhenItStalls) {
    begin();
    upload();
    hub().leave(sender.get());
    const auto later = relay::Clock::now() + limits.transferWait + std::chrono::seconds(1);
    hub().sweep(later);
    EXPECT_EQ(transfer->state(), Transfer::State::failed);
}

INSTANTIATE_TEST_SUITE_P(, HubTransfer, ::testing::Values(HubKind::single, HubKind::cluster),
                         [](const ::testing::TestParamInfo<HubKind>& info) {
                             return testsupport::RelayUnderTest::name(info.param);
                         });

} // namespace
