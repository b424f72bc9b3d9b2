// The channels of one node of a relay cluster. Who is in which channel, PINs,
// join deadlines and offers live in Redis and change only through one Lua
// script (channels.lua), so all nodes see one order of events. What a node's
// own connections are doing lives here: their uploads, the transfers they feed
// and the downloads this node serves. The bytes of a transfer never leave the
// uploader's node; its download key starts with the node's ID so the proxy in
// front routes the download there.
//
// The script answers a node's connections through events published on the
// node's own Redis channel; they are applied here in the order Redis made them,
// the state changes of an event before the messages it carries. A message from
// a connection is therefore answered when its event arrives, not when the call
// returns: calls return true and a refusal decided by the script comes through
// Member::refusedLater.
//
// Without Redis a node keeps its open connections and the transfers in flight,
// refuses new channels ("Closed") and joins ("NoChannel"), says so once in the
// log, and resumes when Redis is back.
#pragma once

#include "relay/channels.hpp"
#include "relay/cluster/redis.hpp"
#include "relay/options.hpp"
#include "relay/upload_side.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace relay {
class Outbox;
}

namespace relay::cluster {

struct NodeSettings {
    std::string nodeId; // [a-z0-9-], unique in the cluster
    // How often the node says it is alive, and how long that holds: a node
    // silent for `heartbeatLife` is gone, and its connections leave their channels.
    std::chrono::milliseconds heartbeat{1000};
    std::chrono::milliseconds heartbeatLife{3000};
};

class ClusterHub final : public Channels, public std::enable_shared_from_this<ClusterHub> {
public:
    // `redis` is not started yet; start() does it.
    static std::shared_ptr<ClusterHub> create(const Limits& limits, NodeSettings node,
                                              std::shared_ptr<RedisClient> redis);
    ~ClusterHub() override;
    ClusterHub(const ClusterHub&) = delete;
    ClusterHub& operator=(const ClusterHub&) = delete;

    // Connects to Redis and begins the heartbeat.
    void start();
    // Ends the heartbeat and the Redis connections.
    void stop();

    bool create(const MemberPtr& m, bool words) override;
    bool join(const MemberPtr& m, std::string_view id) override;
    bool pin(const MemberPtr& m, std::string_view id, std::string_view pin) override;
    bool close(const MemberPtr& m, std::string_view id) override;
    bool offer(const MemberPtr& m, std::string_view id, std::uint64_t size,
               std::string_view mediaType, std::string_view name) override;
    bool accept(const MemberPtr& m, std::string_view id) override;
    BlockTarget block(const MemberPtr& m, std::string_view id, std::uint64_t number) override;
    bool sent(const MemberPtr& m, std::string_view id) override;
    void leave(const Member* m) override;
    std::shared_ptr<Transfer> claimDownload(std::string_view key, std::string_view name) override;
    bool offerAwaitsAcceptance(std::string_view key, std::string_view name) override;
    void sweep(Clock::time_point now) override;
    // Also tells the cluster that this node's connections have left.
    void clear() override;
    std::size_t channelCount() const override;
    bool busy(const Member* m) const override;

    const std::string& nodeId() const { return node_.nodeId; }

private:
    ClusterHub(const Limits& limits, NodeSettings node, std::shared_ptr<RedisClient> redis);

    // A connection of this node that has asked anything of the channels.
    struct Local {
        std::weak_ptr<Member> member;
        std::string name;    // "<node>/<conn>" in the script's records
        std::string channel; // the channel it is in
        std::string pendingJoin;
        std::string drainingId; // the rest of an upload whose channel ended is dropped
        UploadSide upload;
    };

    Local& local(const MemberPtr& m);
    Local* byName(std::string_view conn);
    // Runs one operation of the script for member `l`; `then` gets the log lines
    // and the status ("ok", "refused", "exists"), or an error.
    using Reply =
        std::function<void(std::error_code, const std::string& status,
                           const std::vector<std::string>& logs, const RedisReply& whole)>;
    void run(std::vector<std::string> args, Reply then);
    std::vector<std::string> args(std::string_view op, const std::string& member,
                                  const std::string& who) const;
    // The script's first arguments for an operation of member `m`.
    std::vector<std::string> memberArgs(const MemberPtr& m, std::string_view op);
    // Runs it, logs the answer (counting a refusal), then `after` while the member lives.
    using After = std::function<void(Member&, std::error_code, const std::string& status)>;
    void runFor(const MemberPtr& m, std::vector<std::string> a, After after = {});
    void createWithId(const MemberPtr& m, bool words, unsigned attempt);
    // Logs what the script said about a member's message, counting a refusal.
    void answered(const std::weak_ptr<Member>& m, std::error_code ec, const std::string& status,
                  const std::vector<std::string>& logs, const RedisReply& whole);

    void onEvent(const std::string& payload);
    void channelEnded(Local& l, const std::string& id, Outbox& out);
    void endWithChannel(const std::shared_ptr<Transfer>& t, Outbox& out);
    void onAcceptance(Local& l, std::string_view rest, Outbox& out);
    void publishTo(std::string_view member, std::string text);
    void uncount(const std::string& id);

    void onRedisState(bool up, const std::string& why);
    void beat();
    void resumeAfterOutage();

    const Limits limits_;
    const NodeSettings node_;
    const std::shared_ptr<RedisClient> redis_;
    const std::string ttlText_; // keys of the script live this long untouched (ms)
    boost::asio::steady_timer heartbeat_;

    mutable std::mutex mutex_;
    std::uint64_t nextConn_ = 1;
    std::unordered_map<const Member*, Local> locals_;
    std::unordered_map<std::string, const Member*> byName_; // by "<conn>"
    std::unordered_map<std::string, std::weak_ptr<Transfer>> downloads_;
    std::vector<std::shared_ptr<Transfer>> delivering_;
    std::unordered_map<std::string, std::string> created_; // channel → creator's address key
    std::unordered_map<std::string, std::size_t> createdByKey_;
    std::vector<std::string> leavesWhileDown_; // told to Redis when it is back
    Clock::time_point lastSweep_{};
    std::chrono::steady_clock::time_point upSince_{}; // heartbeat's strand only
    bool everUp_ = false;
    bool up_ = false;
};

} // namespace relay::cluster
