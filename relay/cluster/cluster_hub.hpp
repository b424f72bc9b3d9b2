// The channels of one node of a relay cluster. Who is in which channel, PINs,
// join deadlines and offers live in Redis and change only through one Lua
// script (channels.lua), so all nodes see one order of events. What a node's
// own connections are doing lives here: their uploads, the transfers they feed
// and the downloads this node serves. The bytes of a transfer never leave the
// uploader's node; its download key starts with the node's ID so the proxy in
// front routes the download there.
//
// The script answers a node's connections through events in the node's own
// Redis stream; they are applied here in the order Redis made them, the state
// changes of an event before the messages it carries. A message from a
// connection is therefore answered when its event arrives, not when the call
// returns: calls return true and a refusal decided by the script comes through
// Member::refusedLater. The stream is read on from the last event seen after any
// reconnection, so no event is lost while a connection is made again.
//
// Without Redis a node keeps its open connections and the transfers in flight,
// refuses new channels ("Closed") and joins ("NoChannel"), says so once in the
// log, and resumes when Redis is back: connections that ended meanwhile leave
// then, and every connection's channel and pending join is checked against what
// Redis holds, so that one that ended meanwhile hears "Closed" or "NoChannel".
//
// One connection may have kPerConnection messages waiting for the script's
// answer: then the node stops reading it until an answer comes, so its next
// messages wait in its own connection. After an offer the node stops reading it
// until the offer's own event has been applied here (or the script refused it), so
// that its next message ("resumable ") finds the offer it follows. The node as a whole holds at
// most kPerNode; beyond that a message is refused at once. A Redis that stalls never makes the node
// hold more.
//
// Threads: the sessions call in from their strands; events, answers and the
// heartbeat run on the Redis client's strand. One lock guards the state, and
// nothing is delivered to a member while it is held (HubLock).
#pragma once

#include "relay/address_counts.hpp"
#include "relay/channels.hpp"
#include "relay/cluster/node_event.hpp"
#include "relay/cluster/redis.hpp"
#include "relay/create_gate.hpp"
#include "relay/metrics.hpp"
#include "relay/node_transfers.hpp"
#include "relay/options.hpp"
#include "relay/upload_side.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    static constexpr unsigned kPerConnection = 8;
    static constexpr unsigned kPerNode = 1024;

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
    bool keyMessage(const MemberPtr& m, std::string_view id, KeyKind kind,
                    std::string_view value) override;
    BlockTarget block(const MemberPtr& m, std::string_view id, std::uint64_t number) override;
    bool sent(const MemberPtr& m, std::string_view id) override;
    bool resumable(const MemberPtr& m, std::string_view id) override;
    bool resumeRefused(const MemberPtr& m, std::string_view id) override;
    Resume resume(std::string_view key, std::string_view name, std::uint64_t from) override;
    void leave(const Member* m) override;
    void sweep(Clock::time_point now) override;
    // Also tells the cluster that this node's connections have left.
    void clear() override;
    std::size_t channelCount() const override;
    bool busy(const Member* m) const override;

    const std::string& nodeId() const { return node_.nodeId; }
    // Whether Redis is reachable, and each node's heartbeat age as last read.
    ClusterReading reading() const;

private:
    ClusterHub(const Limits& limits, NodeSettings node, std::shared_ptr<RedisClient> redis);

    // A close or a PIN of a member's that Redis may not have taken (it was away, or
    // the answer did not come): told again while the member still is where it was,
    // in that channel or asking to join it.
    struct Unanswered {
        std::string op;                // "close" or "pin"
        std::string channel;           // the channel it names
        std::vector<std::string> rest; // its arguments after the member's
    };
    // A connection of this node that has asked anything of the channels.
    struct Local {
        std::weak_ptr<Member> member;
        std::string name;    // "<node>/<conn>" in the script's records
        std::string channel; // the channel it is in
        std::string pendingJoin;
        std::string drainingId; // the rest of an upload whose channel ended is dropped
        std::optional<Unanswered> unanswered; // told again after the next outage
        UploadSide upload;
        unsigned waiting = 0;  // its messages the script has not answered yet
        unsigned offering = 0; // its offers whose event has not been applied yet
        bool held = false;     // its reading is held (holdReading)
        unsigned creating = 0; // its creates whose channel has not come back yet
        bool creator = false;  // it created `channel`
    };
    // A connection that has ended, until the cluster has heard so.
    struct Departure {
        std::string name, channel, pendingJoin, logName;
    };

    Local& local(const MemberPtr& m);
    Local* byName(std::string_view conn);

    // Runs one operation of the script; `then` gets the log lines and the status
    // ("ok", "refused", "exists"), or an error.
    using Reply =
        std::function<void(std::error_code, const std::string& status,
                           const std::vector<std::string>& logs, const RedisReply& whole)>;
    void run(std::vector<std::string> args, Reply then);
    // Runs it and only logs what it says.
    void runLogged(std::vector<std::string> args);
    std::vector<std::string> args(std::string_view op, const std::string& member,
                                  const std::string& who) const;
    // Whether a message of the member's may go to the script now (kPerNode); counts
    // it when it may, and holds the member's reading when it is its kPerConnection-th.
    // The member's name is set in `name`. Under the lock.
    bool admitLocked(Local& l, bool& hold);
    bool admit(const MemberPtr& m, std::string& name, bool offering = false);
    // Under the lock: whether the member's reading is now to be held (+1), released
    // (-1) or left as it is (0), after a change of what it waits for.
    static int reviewHold(Local& l);
    // An offer of the connection's is over: its event applied, or none will come.
    void offerSettled(Local& l, Outbox& out);
    // Its answer has come; the member reads again if it was held.
    void settle(const std::string& name);
    // Runs the member's operation (admitted), logs the answer (counting a
    // refusal), then `after` while the member lives.
    using After = std::function<void(Member&, std::error_code, const std::string& status)>;
    void runFor(const MemberPtr& m, const std::string& name, std::vector<std::string> a,
                After after = {});
    // Runs the member's operation if it is admitted; false (and logged) when not.
    bool runIfAdmitted(const MemberPtr& m, std::string_view op, std::vector<std::string> rest,
                       After after = {}, bool offering = false);
    void createWithId(const MemberPtr& m, const std::string& name, bool words, unsigned attempt,
                      const std::string& key);
    // The create of `id` is over: its reservation ends, if it has not already.
    void createEnded(const std::string& id);
    void createEndedLocked(const std::string& id);
    // Logs what the script said about a member's message, counting a refusal.
    void answered(const std::weak_ptr<Member>& m, std::error_code ec, const std::string& status,
                  const std::vector<std::string>& logs, const RedisReply& whole);

    void onEvent(const std::string& entryId, std::string_view payload);
    void apply(Local& l, const NodeEvent& e, Outbox& out);
    void channelEnded(Local& l, Outbox& out);
    void forgetOffer(Local& l, Outbox& out);
    void onAcceptance(Local& l, const NodeEvent& e, Outbox& out);
    void publishTo(std::string_view member, std::string text);
    void uncount(const std::string& id);

    // Tells the cluster of ended connections; those it cannot tell now are kept
    // and told again after the next sweep or outage, with the closes and PINs that
    // Redis may have missed.
    void depart(Departure d);
    // Tells the cluster again what was lost in an outage: departures, and each
    // connection's unanswered close or PIN. Gives the connections whose close of
    // their channel is told again: that channel is theirs to end, not to check.
    std::vector<std::string> departAgain();
    // Runs a close or a PIN of the member's; when Redis may not have taken it, it is
    // told again later (Unanswered).
    bool runTellingAgain(const MemberPtr& m, Unanswered u, After after = {});
    void tellAgain(std::vector<std::string> args, const std::string& name, Unanswered u);
    static bool stillWhereItWas(const Local& l, const Unanswered& u);

    void onRedisState(bool up, const std::string& why);
    void beat();
    void heartbeatsRead(const RedisReply& whole);
    void resumeAfterOutage();
    void checked(const RedisReply& whole);

    const Limits limits_;
    CreateGate createGate_;
    const NodeSettings node_;
    const std::shared_ptr<RedisClient> redis_;
    const std::string ttlText_; // keys of the script live this long untouched (ms)
    // Names this run's connections apart from an earlier run's of the same node.
    const std::string run_;
    boost::asio::steady_timer heartbeat_;

    mutable std::mutex mutex_;
    std::uint64_t nextConn_ = 1;
    std::unordered_map<const Member*, Local> locals_;
    std::unordered_map<std::string, const Member*> byName_; // by "<conn>"
    // The connection whose open offer each download key is, for ranged downloads.
    std::unordered_map<std::string, const Member*> byOfferKey_;
    unsigned waiting_ = 0;                                 // messages of all connections
    std::unordered_map<std::string, std::string> created_; // channel → creator's address key
    AddressCounts createdByKey_;
    // Creates sent to the script whose channel has not come back as an event yet;
    // they count against the limits, so that a burst of creates cannot pass them.
    struct Creating {
        std::string key;
        std::string conn; // whose create it is
        Clock::time_point since;
    };
    std::unordered_map<std::string, Creating> creating_; // by channel ID
    AddressCounts creatingByKey_;
    std::size_t reserved_ = 0;          // creates admitted and not over yet
    std::vector<Departure> departures_; // to be told to the cluster
    Clock::time_point lastSweep_{};
    std::chrono::steady_clock::time_point upSince_{}; // heartbeat's strand only
    bool everUp_ = false;
    bool up_ = false;
    // Each node's heartbeat life left (ms) when last read, and when that was.
    std::vector<std::pair<std::string, long long>> heartbeatLeft_;
    Clock::time_point heartbeatRead_{};
};

} // namespace relay::cluster
