/*
 * Runs one node's side of a cluster whose channels are changed by a script in Redis. A request
 * that changes a channel is admitted, sent as a script call and answered later, while the events
 * on this node's stream move the local record of who is in which channel. Uploads and transfers
 * stay in this process and are served from that record. One mutex guards the local state; script
 * calls start outside it, and an Outbox is declared before the lock so that it outlives it.
 * Leaves, closes and PINs whose answer was lost are kept and told again by the sweep or once Redis
 * is back.
 */
#include "relay/cluster/cluster_hub.hpp"

#include "relay/address_key.hpp"
#include "relay/channel_events.hpp"
#include "relay/cluster/channel_script.hpp"
#include "relay/hub_lock.hpp"
#include "relay/ids.hpp"
#include "relay/log.hpp"
#include "relay/messages.hpp"
#include "relay/outbox.hpp"
#include "relay/refusal.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <openssl/evp.h>
#include <tuple>

namespace relay::cluster {

namespace {

// Longest file name an offer may carry (as on a single relay).
constexpr std::size_t kMaxNameBytes = 1024;
// A fresh channel ID that is taken already is drawn again this many times.
constexpr unsigned kCreateAttempts = 8;

// The ID may be whatever a client sent, so it goes through printable() before it reaches a log
// line or a refusal.
std::string channelText(std::string_view id) {
    return "channel=" + printable(id);
}

// Lower-case hex, high half of the byte first: 0xA7 becomes "a7", and the 20 bytes of a SHA-1
// become 40 characters.
std::string sha1Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

// A reply that is not an array gives an empty list, so callers can pass an optional element
// without looking at its type first.
std::vector<std::string> textsOf(const RedisReply& r) {
    std::vector<std::string> out;
    if (r.type == RedisReply::Type::array) {
        for (const auto& e : r.elements)
            out.push_back(e.text);
    }
    return out;
}

// The connection part of a member's name: "n1/ab12cd34.7" gives "ab12cd34.7", and a name without a
// slash is returned whole. The split is at the first slash, so a node ID must not contain one. The
// result is a view into the argument and must not outlive it.
std::string_view connOf(std::string_view name) {
    const auto slash = name.find('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Whether an operation that failed this way may have been lost without taking
// effect, so that telling it again is right.
// Refused before it went to Redis: away, or too much outstanding.
bool neverSent(std::error_code ec) {
    return ec == RedisError::unavailable || ec == RedisError::overloaded;
}

// A reply_error is an answer, and asking again would not better it; stopped means the client has
// been shut down. The remaining errors leave open whether the script ran, so what is told again
// must do no harm when it takes effect twice. Success gives false as well.
bool mayTellAgain(std::error_code ec) {
    return ec && ec != RedisError::reply_error && ec != RedisError::stopped;
}

} // namespace

// The hub has to be owned by a shared_ptr from the start: start() and the script calls use
// weak_from_this(), which yields nothing for an object no shared_ptr owns.
std::shared_ptr<ClusterHub> ClusterHub::create(const Limits& limits, NodeSettings node,
                                               std::shared_ptr<RedisClient> redis) {
    return std::shared_ptr<ClusterHub>(new ClusterHub(limits, std::move(node), std::move(redis)));
}

// With an idle limit of 600 s and a PIN wait of 60 s, the lifetime handed to the script is 2 * 660
// + 60 = 1380 s, sent as "1380000". run_ sets the connection names of this process apart from
// those of an earlier run on the same node, so an event left over from that run finds no
// connection here. heartbeat_ takes its executor from redis_, which must therefore be declared,
// and so initialised, before it.
ClusterHub::ClusterHub(const Limits& limits, NodeSettings node, std::shared_ptr<RedisClient> redis)
    : limits_(limits), createGate_(limits.allowCreate), node_(std::move(node)),
      redis_(std::move(redis)),
      // Long enough for an idle channel to be swept first, and for a PIN wait.
      ttlText_(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  2 * (limits.idle + limits.pinWait) + std::chrono::seconds(60))
                                  .count())),
      run_(randomKey().substr(0, 8)), heartbeat_(redis_->executor()) {}

ClusterHub::~ClusterHub() = default;

// Both handlers are in place before the client starts, so that the first state change and the
// first events find them. They hold the hub weakly: the hub owns the client, and a strong pointer
// back would keep both alive for good.
void ClusterHub::start() {
    std::weak_ptr<ClusterHub> weak = weak_from_this();
    // The same key is built in onEvent(), which deletes entries from it, and in publishTo(), which
    // writes to other nodes' streams; the three must change together.
    redis_->readStream("fv:e:" + node_.nodeId,
                       [weak](const std::string& id, const std::vector<std::string>& fields) {
                           // An entry counts only if its first field is "e", with the payload as
                           // that field's value; others are passed over.
                           auto self = weak.lock();
                           if (self && fields.size() >= 2 && fields[0] == "e")
                               self->onEvent(id, fields[1]);
                       });
    redis_->onState([weak](bool up, const std::string& why) {
        if (auto self = weak.lock())
            self->onRedisState(up, why);
    });
    redis_->start();
}

// The timer is cancelled on its own executor because an asio timer must not be used from two
// threads at once. The posted function holds the hub strongly, so the timer still exists when it
// runs.
void ClusterHub::stop() {
    boost::asio::post(heartbeat_.get_executor(),
                      [self = shared_from_this()] { self->heartbeat_.cancel(); });
    redis_->stop();
}

// --- the script ---

std::vector<std::string> ClusterHub::args(std::string_view op, const std::string& member,
                                          const std::string& who) const {
    // The four arguments every operation begins with; what an operation needs besides is appended
    // by its caller, in the order the script reads it. Operations of the node itself, such as
    // "sweep" and "check", put the node's ID in both of the last two places.
    return {std::string(op), ttlText_, member, who};
}

// The single way to the script. An answer is an array of a status, the lines to log and then
// whatever the operation adds, which callers read from the whole reply at index 2. The callback is
// called without a test, so it must not be empty.
void ClusterHub::run(std::vector<std::string> args, Reply then) {
    redis_->eval(channelScript(), {}, std::move(args),
                 [then = std::move(then)](std::error_code ec, RedisReply reply) {
                     std::string status;
                     std::vector<std::string> logs;
                     if (!ec && reply.type == RedisReply::Type::array &&
                         reply.elements.size() >= 2) {
                         status = reply.elements[0].text;
                         logs = textsOf(reply.elements[1]);
                     } else if (!ec) {
                         // An answer of another shape becomes an error, so that callers need to
                         // test only ec. As a reply_error it is not told again, see
                         // mayTellAgain().
                         ec = make_error_code(RedisError::reply_error);
                     }
                     then(ec, status, logs, reply);
                 });
}

// For calls whose outcome nobody waits for. A failure passes silently here: the list of lines is
// then empty.
void ClusterHub::runLogged(std::vector<std::string> args) {
    run(std::move(args), [](std::error_code, const std::string&,
                            const std::vector<std::string>& logs, const RedisReply&) {
        for (const auto& line : logs)
            log(events::scriptEvent(line));
    });
}

// What answers to a member's requests have in common: a failure is logged, the script's lines are
// logged, and a refusal is passed to the member. The member may have gone meanwhile; the logging
// is still done, with an empty address.
void ClusterHub::answered(const std::weak_ptr<Member>& weak, std::error_code ec,
                          const std::string& status, const std::vector<std::string>& logs,
                          const RedisReply& whole) {
    auto m = weak.lock();
    const std::string address = m ? m->address() : std::string();
    if (ec) {
        logFrom(address,
                LogEvent("cluster_state_failed",
                         "cluster state: " + ec.message() +
                             (whole.text.empty() ? "" : " (" + printable(whole.text, 200) + ")"),
                         LogLevel::error)
                    .field("reason", ec.message())
                    .clientText("redis_answer", whole.text, 200));
        return;
    }
    for (const auto& line : logs)
        logFrom(address, events::scriptEvent(line));
    if (status == "refused" && whole.elements.size() >= 3 && m) {
        refuse(*m, whole.elements[2].text);
        // The session's call returned true long before this answer, so its return value can no
        // longer carry the refusal.
        m->refusedLater();
    }
}

// Needs the mutex held. A true result raises the connection's and the node's count by one each,
// and one settle() must follow to lower them. If kPerConnection were 4, the fourth call in flight
// would be admitted and set hold, and a fifth refused. The caller pauses the reading itself, once
// it has released the lock.
bool ClusterHub::admitLocked(Local& l, bool& hold) {
    if (l.waiting >= kPerConnection || waiting_ >= kPerNode)
        return false;
    ++l.waiting;
    ++waiting_;
    hold = reviewHold(l) > 0;
    return true;
}

int ClusterHub::reviewHold(Local& l) {
    const bool hold = l.waiting >= kPerConnection || l.offering > 0;
    if (hold == l.held)
        return 0;
    l.held = hold;
    return hold ? 1 : -1;
}

bool ClusterHub::admit(const MemberPtr& m, std::string& name, bool offering) {
    bool hold = false;
    {
        HubLock lock(mutex_);
        Local& l = local(m);
        name = l.name;
        // Raised before admitLocked(), whose review of the hold has to see this offer already; a
        // refused admission takes it back.
        if (offering)
            ++l.offering;
        if (!admitLocked(l, hold)) {
            if (offering)
                --l.offering;
            return false;
        }
    }
    if (hold)
        m->holdReading();
    return true;
}

// Takes back one admission. The node's count falls even if the connection has left, because it
// counts calls and not connections. The member is locked under the mutex but released for reading
// after it, so that the session is not called with the hub locked.
void ClusterHub::settle(const std::string& name) {
    MemberPtr release;
    {
        HubLock lock(mutex_);
        --waiting_;
        Local* l = byName(connOf(name));
        if (l && l->waiting > 0) {
            --l->waiting;
            if (reviewHold(*l) < 0)
                release = l->member.lock();
        }
    }
    if (release)
        release->releaseReading();
}

// Called by the offer's event, or by its answer when that was a failure. After a lost answer the
// event may still come, so a count already at zero is left alone. Needs the mutex held; the
// release goes through the outbox for that reason.
void ClusterHub::offerSettled(Local& l, Outbox& out) {
    if (l.offering == 0)
        return;
    --l.offering;
    if (reviewHold(l) < 0) {
        if (auto m = l.member.lock())
            out.then([m] { m->releaseReading(); });
    }
}

// The admission is given back first, whatever the answer and whether or not the member is still
// there; otherwise the counts would creep up to their limits. Then come the common handling and
// the caller's own step, which may be empty and is skipped when the member has gone.
void ClusterHub::runFor(const MemberPtr& m, const std::string& name, std::vector<std::string> a,
                        After after) {
    std::weak_ptr<ClusterHub> self = weak_from_this();
    std::weak_ptr<Member> weak = m;
    run(std::move(a), [self, weak, name, after = std::move(after)](
                          std::error_code ec, const std::string& status,
                          const std::vector<std::string>& logs, const RedisReply& whole) {
        if (auto hub = self.lock()) {
            hub->settle(name);
            hub->answered(weak, ec, status, logs, whole);
        }
        auto member = weak.lock();
        if (after && member)
            after(*member, ec, status);
    });
}

// True means that the request is on its way, not that the script agreed to it: a refusal by the
// script arrives later through answered(). False means that it was never sent and that the member
// has been refused here.
bool ClusterHub::runIfAdmitted(const MemberPtr& m, std::string_view op,
                               std::vector<std::string> rest, After after, bool offering) {
    std::string name;
    if (!admit(m, name, offering))
        return refuse(*m, std::string(op) + ": too many messages waiting for the cluster");
    auto a = args(op, name, m->logName());
    a.insert(a.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    runFor(m, name, std::move(a), std::move(after));
    return true;
}

// --- what the sessions ask ---

ClusterHub::Local& ClusterHub::local(const MemberPtr& m) {
    // Needs the mutex held. A connection gets its entry and name with its first request that needs
    // one: on node "n1" in run "ab12cd34", number 7 becomes "n1/ab12cd34.7". Entries are keyed by
    // the member's address, which may be reused after leave(); the number is not, so late events
    // cannot reach a successor.
    auto [it, added] = locals_.try_emplace(m.get());
    if (added) {
        auto conn = run_ + "." + std::to_string(nextConn_++);
        it->second.member = m;
        it->second.name = node_.nodeId + "/" + conn;
        byName_.emplace(std::move(conn), m.get());
    }
    return it->second;
}

// Null for a connection that has left or that belongs to an earlier run. The pointer holds only
// while the mutex is held, since leave() erases the entry.
ClusterHub::Local* ClusterHub::byName(std::string_view conn) {
    auto it = byName_.find(std::string(conn));
    if (it == byName_.end())
        return nullptr;
    auto l = locals_.find(it->second);
    return l == locals_.end() ? nullptr : &l->second;
}

// Counts the channel as reserved before the script is asked, and gives the reservation up in
// createEndedLocked(), clear() or the sweep. A false result counts as a refusal of the client's
// message, while an outage returns true.
bool ClusterHub::create(const MemberPtr& m, bool words) {
    std::string key = addressKey(m->address());
    std::string name;
    bool hold = false;
    {
        Outbox out;
        HubLock lock(mutex_);
        if (!up_) {
            out.send(m, kClosed);
            metrics().refused(Refusal::clusterUnavailable);
            return true; // the outage is logged once; nothing of the client's
        }
        Local& l = local(m);
        // Creates still on their way count, so that a burst cannot pass the limits;
        // the connection's own channel and creates do not, since its create replaces
        // them, as on a single relay.
        const std::size_t own = l.creating + (l.creator && created_.count(l.channel) ? 1 : 0);
        if (!createGate_.admit(*m)) {
            out.send(m, kClosed);
            return false;
        }
        // With maxChannels 100, 98 channels made and 2 on their way, a connection that has one of
        // these itself comes to 99 and passes; one that has none comes to 100 and is turned away.
        if (created_.size() + reserved_ - own >= limits_.maxChannels) {
            out.send(m, kClosed);
            return refuse(*m, "create: channel limit reached", Refusal::channelLimit);
        }
        if (createdByKey_.of(key) + creatingByKey_.of(key) - own >= limits_.maxChannelsPerAddress) {
            out.send(m, kClosed);
            return refuse(*m, "create: channel limit for its address reached",
                          Refusal::channelLimit);
        }
        if (!admitLocked(l, hold)) {
            out.send(m, kClosed);
            return refuse(*m, "create: too many messages waiting for the cluster",
                          Refusal::clusterUnavailable);
        }
        // Raised under the same lock as the checks above, or two creates at once could both take
        // the last place. createEndedLocked() lowers all three together.
        ++reserved_;
        ++l.creating;
        creatingByKey_.add(key);
        name = l.name;
    }
    if (hold)
        m->holdReading();
    createWithId(m, name, words, 0, key);
    return true;
}

void ClusterHub::createEnded(const std::string& id) {
    HubLock lock(mutex_);
    createEndedLocked(id);
}

// Needs the mutex held. The channel's event, a failed answer and the sweep may all want to end the
// same reservation; the first to come erases the entry, and the others find none and change
// nothing.
void ClusterHub::createEndedLocked(const std::string& id) {
    auto it = creating_.find(id);
    if (it == creating_.end())
        return;
    creatingByKey_.remove(it->second.key);
    --reserved_;
    if (Local* l = byName(it->second.conn); l && l->creating > 0)
        --l->creating;
    creating_.erase(it);
}

// One attempt at a create, calling itself with a new ID while the script answers "exists".
// Attempts run from 0 to kCreateAttempts - 1, so with 8 the last ID tried is that of attempt 7.
// The retries share one admission and one reservation, which is why settle() is called only after
// the last answer.
void ClusterHub::createWithId(const MemberPtr& m, const std::string& name, bool words,
                              unsigned attempt, const std::string& key) {
    std::string id = words ? randomWordsId() : randomUuid();
    {
        HubLock lock(mutex_);
        // Entered before the script is asked, because the channel's event may arrive ahead of the
        // answer and must find the reservation to end it.
        creating_[id] = {key, std::string(connOf(name)), Clock::now()};
    }
    auto a = args("create", name, m->logName());
    a.push_back(id);
    a.push_back(createdMessage(id));
    std::weak_ptr<ClusterHub> self = weak_from_this();
    std::weak_ptr<Member> weak = m;
    run(std::move(a), [self, weak, name, words, attempt, id,
                       key](std::error_code ec, const std::string& status,
                            const std::vector<std::string>& logs, const RedisReply& whole) {
        auto hub = self.lock();
        if (!hub)
            return;
        auto member = weak.lock();
        // If the member has gone, no further ID is tried, and the reservation is given up below
        // like that of any other failure.
        if (member && !ec && status == "exists" && attempt + 1 < kCreateAttempts) {
            {
                HubLock lock(hub->mutex_);
                hub->creating_.erase(id); // the reservation goes on with the next ID
            }
            hub->createWithId(member, name, words, attempt + 1, key);
            return;
        }
        // Made, the reservation ends when the channel's event comes (or came).
        if (ec || status != "ok")
            hub->createEnded(id);
        hub->settle(name);
        if (!member)
            return;
        hub->answered(weak, ec, status, logs, whole);
        if (!ec && status == "ok")
            logFrom(member->address(), events::channelCreated(id, member->logName(), words));
        else if (ec || status == "exists")
            member->deliver(std::string(kClosed)); // no ID was free, or no answer came
    });
}

bool ClusterHub::join(const MemberPtr& m, std::string_view id) {
    {
        Outbox out;
        HubLock lock(mutex_);
        if (!up_) {
            out.send(m, kNoChannel);
            return true;
        }
    }
    // The PIN reaches the script inside the message that asks about the join and as a salted
    // SHA-1, not as an argument of its own. The salt is drawn afresh for each join, so equal PINs
    // give different hashes.
    const std::string pin = randomPin();
    const std::string salt = randomKey();
    const bool admitted = runIfAdmitted(
        m, "join",
        {std::string(id), printable(id), salt, sha1Hex(salt + pin),
         askJoinMessage(m->address(), pin),
         std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(limits_.pinWait).count())},
        [](Member& member, std::error_code ec, const std::string&) {
            // Unlike a PIN or a close, a join is not told again: whatever the error, the member
            // hears at once that there is no channel.
            if (ec)
                member.deliver(std::string(kNoChannel)); // the cluster did not answer
        });
    if (!admitted)
        m->deliver(std::string(kNoChannel));
    return admitted;
}

// A wrong PIN is an answer, and is counted. A call lost on its way is kept by runTellingAgain(),
// so the member is told nothing yet; one that was never sent is answered here with the end of the
// join, and for that reason is not kept.
bool ClusterHub::pin(const MemberPtr& m, std::string_view id, std::string_view pin) {
    Unanswered u{"pin",
                 std::string(id),
                 {std::string(id), printable(id), std::string(pin), joinedMessage(id),
                  std::to_string(limits_.pinAttempts)}};
    const bool admitted = runTellingAgain(
        m, std::move(u), [](Member& member, std::error_code ec, const std::string& status) {
            if (!ec && status == "wrong")
                Metrics::bump(metrics().pinFailures);
            if (neverSent(ec))
                member.deliver(std::string(kNoChannel)); // the join cannot complete
        });
    if (!admitted)
        m->deliver(std::string(kNoChannel));
    return admitted;
}

// The peer learns of the close through the script, so a close whose answer was lost is told again
// rather than dropped.
bool ClusterHub::close(const MemberPtr& m, std::string_view id) {
    return runTellingAgain(m, {"close", std::string(id), {std::string(id), printable(id)}});
}

// Like runIfAdmitted(), but an operation whose outcome is unknown is stored with the connection
// for departAgain() to send again. There is one slot for each connection, so a later loss replaces
// an earlier one.
bool ClusterHub::runTellingAgain(const MemberPtr& m, Unanswered u, After after) {
    std::weak_ptr<ClusterHub> self = weak_from_this();
    // Copied before the call below, which moves u into the callback: the order in which arguments
    // are evaluated is not fixed, so reading u there could find it emptied. The callback needs its
    // own full copy to store.
    auto rest = u.rest;
    const auto op = u.op;
    return runIfAdmitted(m, op, std::move(rest),
                         [self, u = std::move(u), after = std::move(after)](
                             Member& member, std::error_code ec, const std::string& status) {
                             if (after)
                                 after(member, ec, status);
                             // Unanswered, its peer would never hear "Closed", or
                             // the joiner never hear how its PIN went; but a PIN
                             // refused at once while Redis is away was answered.
                             auto hub = self.lock();
                             if (!hub || !mayTellAgain(ec) || (u.op == "pin" && neverSent(ec)))
                                 return;
                             HubLock lock(hub->mutex_);
                             auto it = hub->locals_.find(&member);
                             if (it != hub->locals_.end() && stillWhereItWas(it->second, u))
                                 it->second.unanswered = u;
                         });
}

// A close is about the channel the connection is in, a PIN about the one it waits to join. If a
// close of "A" was lost and the connection has since entered "B", the names differ and the old
// close is dropped.
bool ClusterHub::stillWhereItWas(const Local& l, const Unanswered& u) {
    return u.channel == (u.op == "close" ? l.channel : l.pendingJoin);
}

// Goes straight to run(), with no admission and hence no settle(). The connection is found again
// by name, since it may have left by the time of the answer. If the answer is lost once more, the
// operation goes back into the slot for the next round.
void ClusterHub::tellAgain(std::vector<std::string> a, const std::string& name, Unanswered u) {
    std::weak_ptr<ClusterHub> self = weak_from_this();
    run(std::move(a),
        [self, name, u = std::move(u)](std::error_code ec, const std::string&,
                                       const std::vector<std::string>& logs, const RedisReply&) {
            for (const auto& line : logs)
                log(events::scriptEvent(line));
            auto hub = self.lock();
            if (!hub || !mayTellAgain(ec))
                return;
            HubLock lock(hub->mutex_);
            if (Local* l = hub->byName(connOf(name)); l && stillWhereItWas(*l, u))
                l->unanswered = u;
        });
}

bool ClusterHub::offer(const MemberPtr& m, std::string_view id, std::uint64_t size,
                       std::string_view mediaType, std::string_view name) {
    if (name.size() > kMaxNameBytes)
        return refuse(*m, "fileMetadata for " + channelText(id) + ": name too long");
    // The node's ID leads the key: the proxy in front routes the download here.
    const std::string key = node_.nodeId + "." + randomKey();
    // The cleaned forms go both into the message and to the script as fields, so that what the
    // peer is told and what the offer's event brings back agree.
    const std::string cleanName = cleanFileName(name);
    const std::string type = cleanMediaType(mediaType);
    return runIfAdmitted(
        m, "offer",
        {std::string(id), printable(id), key, metadataMessage(cleanName, size, type, key),
         std::to_string(size), type, cleanName},
        [self = weak_from_this(), id = std::string(id), size,
         type](Member& member, std::error_code ec, const std::string& status) {
            if (!ec && status == "ok") {
                logFrom(member.address(), events::offer(id, member.logName(), size, type));
                return; // its event settles it
            }
            // Refused, or no answer: its event does not come (or comes to nothing).
            if (auto hub = self.lock()) {
                // Declared before the lock, so that it is destroyed after the mutex is released.
                Outbox out;
                HubLock lock(hub->mutex_);
                auto it = hub->locals_.find(&member);
                if (it != hub->locals_.end())
                    hub->offerSettled(it->second, out);
            }
        },
        true);
}

// The acceptor's address travels with the request because the acceptance is logged where the offer
// was made, which may be another node.
bool ClusterHub::accept(const MemberPtr& m, std::string_view id) {
    return runIfAdmitted(m, "accept", {std::string(id), printable(id), m->address()});
}

bool ClusterHub::keyMessage(const MemberPtr& m, std::string_view id, KeyKind kind,
                            std::string_view value) {
    // The script composes nothing: it is handed the message each member would
    // get, less the value it holds for the other.
    return runIfAdmitted(m, "key",
                         {std::string(id), printable(id), kind == KeyKind::commit ? "c" : "k",
                          std::string(keyword(kind)), handOverMessage(kind, ""),
                          std::string(value)});
}

Channels::BlockTarget ClusterHub::block(const MemberPtr& m, std::string_view id,
                                        std::uint64_t number) {
    // Blocks are handled in this process, with no call to Redis. An ID that is not the
    // connection's present channel gives no upload, and drainingId then tells blocks still
    // arriving for an ended channel from blocks that have no business here. The entry is looked up
    // and not made: a connection without one has no upload.
    Outbox out;
    HubLock lock(mutex_);
    auto it = locals_.find(m.get());
    Local* l = it == locals_.end() ? nullptr : &it->second;
    return UploadSide::takeBlock(l && l->channel == id ? &l->upload : nullptr,
                                 l ? &l->drainingId : nullptr, *m, id, number, out);
}

bool ClusterHub::sent(const MemberPtr& m, std::string_view id) {
    std::shared_ptr<Transfer> ended;
    {
        HubLock lock(mutex_);
        auto it = locals_.find(m.get());
        Local* l = it == locals_.end() ? nullptr : &it->second;
        if (!UploadSide::takeSent(l && l->channel == id ? &l->upload : nullptr,
                                  l ? &l->drainingId : nullptr, *m, id, ended))
            return false;
    }
    // Called after the lock is released, on a pointer of its own, so the transfer does not run
    // with the hub locked.
    if (ended)
        ended->uploadEnded();
    return true;
}

bool ClusterHub::resumable(const MemberPtr& m, std::string_view id) {
    HubLock lock(mutex_);
    auto it = locals_.find(m.get());
    Local* l = it == locals_.end() ? nullptr : &it->second;
    // An offer is made only in a complete channel, and its channel's end forgets it.
    return UploadSide::takeResumable(
        l && !l->channel.empty() && l->channel == id ? &l->upload : nullptr, *m, id);
}

bool ClusterHub::resumeRefused(const MemberPtr& m, std::string_view id) {
    Outbox out;
    HubLock lock(mutex_);
    // The test for an empty channel matters here too: an empty ID would otherwise match a
    // connection that is in no channel.
    auto it = locals_.find(m.get());
    Local* l = it == locals_.end() ? nullptr : &it->second;
    return UploadSide::takeResumeRefused(
        l && !l->channel.empty() && l->channel == id ? &l->upload : nullptr, *m, id, out);
}

Channels::Resume ClusterHub::resume(std::string_view key, std::string_view name,
                                    std::uint64_t from) {
    Outbox out;
    HubLock lock(mutex_);
    // From the download key to the member, and from there to its entry. byOfferKey_ holds the
    // offers of this node's own connections, so a key from another node finds nothing and gives an
    // empty result, as does an offer whose channel has ended.
    auto at = byOfferKey_.find(std::string(key));
    auto it = at == byOfferKey_.end() ? locals_.end() : locals_.find(at->second);
    if (it == locals_.end() || it->second.channel.empty())
        return {};
    Local& l = it->second;
    return UploadSide::takeResume(&l.upload, l.channel, l.member, name, from,
                                  limits_.transferBuffer, out);
}

void ClusterHub::leave(const Member* m) {
    Departure d;
    {
        Outbox out;
        HubLock lock(mutex_);
        auto it = locals_.find(m);
        if (it == locals_.end())
            return;
        Local& l = it->second;
        // Copied first: channelEnded() clears the channel, and the entry itself is erased below,
        // yet the script needs both the name and the channels.
        d = {l.name, l.channel, l.pendingJoin, m->logName()};
        if (!l.channel.empty())
            channelEnded(l, out);
        byName_.erase(std::string(connOf(l.name)));
        locals_.erase(it);
        // Tested under the lock that also guards the change of up_. A departure stored here is
        // therefore in the list before Redis counts as back, and departAgain() finds it.
        if (!up_) {
            departures_.push_back(std::move(d));
            return;
        }
    }
    depart(std::move(d));
}

// Works from its own copy of the names, since the connection's entry is gone by now. It takes no
// admission, so a full node can still tell of its leaves.
void ClusterHub::depart(Departure d) {
    auto a = args("leave", d.name, d.logName);
    a.push_back(d.channel);
    a.push_back(d.pendingJoin);
    std::weak_ptr<ClusterHub> self = weak_from_this();
    run(std::move(a),
        [self, d = std::move(d)](std::error_code ec, const std::string&,
                                 const std::vector<std::string>& logs, const RedisReply&) {
            for (const auto& line : logs)
                log(events::scriptEvent(line));
            auto hub = self.lock();
            if (hub && mayTellAgain(ec)) {
                // Lost on its way, or its answer was: the leave is told again, which
                // changes nothing if it did take effect.
                HubLock lock(hub->mutex_);
                hub->departures_.push_back(d);
            }
        });
}

// Sends again whatever was left without an answer, on each sweep and after an outage. The work is
// collected under the lock and sent after it. Returns the names of connections whose close is
// under way again, which resumeAfterOutage() must leave out of its check; while Redis is away it
// returns nothing and keeps everything.
std::vector<std::string> ClusterHub::departAgain() {
    std::vector<Departure> again;
    std::vector<std::tuple<std::vector<std::string>, std::string, Unanswered>> unanswered;
    std::vector<std::string> closing;
    {
        HubLock lock(mutex_);
        if (!up_)
            return closing;
        // The list is emptied by the swap, so a departure that fails again goes onto the new list
        // and waits for the next round.
        again.swap(departures_);
        for (auto& [member, l] : locals_) {
            // One whose member has moved on meanwhile is not told again.
            if (l.unanswered && stillWhereItWas(l, *l.unanswered)) {
                auto a = args(l.unanswered->op, l.name, member->logName());
                a.insert(a.end(), l.unanswered->rest.begin(), l.unanswered->rest.end());
                if (l.unanswered->op == "close")
                    closing.push_back(l.name);
                unanswered.emplace_back(std::move(a), l.name, std::move(*l.unanswered));
            }
            // Also clears an operation that was passed over because its member has moved on, and
            // the emptied one moved from above.
            l.unanswered.reset();
        }
    }
    for (auto& d : again)
        depart(std::move(d));
    for (auto& [a, name, u] : unanswered)
        tellAgain(std::move(a), name, std::move(u));
    return closing;
}

// Busy means being in a channel, waiting for a join to be decided, or still sending blocks of a
// channel that has ended.
bool ClusterHub::busy(const Member* m) const {
    HubLock lock(mutex_);
    auto it = locals_.find(m);
    return it != locals_.end() && (!it->second.channel.empty() || !it->second.pendingJoin.empty() ||
                                   !it->second.drainingId.empty());
}

// The channels created by this node's connections, not those of the whole cluster.
std::size_t ClusterHub::channelCount() const {
    HubLock lock(mutex_);
    return created_.size();
}

// --- events from the script ---

void ClusterHub::onEvent(const std::string& entryId, std::string_view payload) {
    const auto event = parseNodeEvent(payload);
    if (!event) {
        log(LogEvent("cluster_event_not_understood",
                     "cluster event not understood: \"" + printable(payload, 80) + "\"",
                     LogLevel::error)
                .clientText("payload", payload, 80));
        return;
    }
    // A member's key material stays in Redis no longer than it takes to pass it on.
    if (event->kind == NodeEventKind::message && isKeyHandOver(event->text) && !entryId.empty())
        redis_->command({"XDEL", "fv:e:" + node_.nodeId, entryId},
                        [](std::error_code, const RedisReply&) {});
    // The deletion above and the end of the reservation below come before the connection is looked
    // up, so both happen even if it has already left.
    Outbox out;
    HubLock lock(mutex_);
    // Counted as created from now on, under the lock apply() counts it under: no
    // create may find the channel in neither count.
    if (event->kind == NodeEventKind::entered && event->side == 0)
        createEndedLocked(std::string(event->channelId));
    Local* l = byName(event->conn);
    if (!l)
        return; // the connection has ended here already
    apply(*l, *event, out);
}

// Brings the local record into line with what the script has done. Needs the mutex held, so
// whatever is meant for a session goes through the outbox.
void ClusterHub::apply(Local& l, const NodeEvent& e, Outbox& out) {
    switch (e.kind) {
    case NodeEventKind::message:
        out.send(l.member, e.text);
        break;
    case NodeEventKind::entered:
        // Has to come before l.upload is reset, because the key of the old offer is read from it.
        forgetOffer(l, out);
        l.channel = std::string(e.channelId);
        l.pendingJoin.clear();
        l.drainingId.clear();
        l.upload = {};
        l.creator = e.side == 0;
        if (e.side == 0) {
            if (auto m = l.member.lock()) {
                auto key = addressKey(m->address());
                // emplace reports whether the ID was new, so an event seen twice counts once for
                // the address, and the single removal in uncount() balances it.
                if (created_.emplace(l.channel, key).second)
                    createdByKey_.add(key);
            }
        }
        break;
    case NodeEventKind::asked:
        l.pendingJoin = std::string(e.channelId);
        break;
    case NodeEventKind::unasked:
        // A newer request to join may have taken its place; only the one named by the event is
        // withdrawn.
        if (l.pendingJoin == e.channelId)
            l.pendingJoin.clear();
        break;
    case NodeEventKind::left:
        // A late event about a former channel must not end the present one.
        if (l.channel == e.channelId)
            channelEnded(l, out);
        break;
    case NodeEventKind::offered: {
        // Before the test of the channel: the offer is no longer on its way even if the connection
        // has moved on, and its reading would otherwise stay paused.
        offerSettled(l, out);
        if (l.channel != e.channelId)
            break;
        forgetOffer(l, out);
        UploadSide::Offer o;
        o.key = std::string(e.key);
        o.size = e.size;
        o.mediaType = std::string(e.mediaType);
        o.name = std::string(e.name);
        transfers_.offerOpened(o.key, o.name);
        if (auto m = l.member.lock())
            byOfferKey_[o.key] = m.get();
        // Last, because the lines above still read the key and name that are moved away here.
        l.upload.offer = std::move(o);
        break;
    }
    case NodeEventKind::accepted:
        onAcceptance(l, e, out);
        break;
    case NodeEventKind::refused:
        if (auto m = l.member.lock()) {
            refuse(*m, e.text);
            out.refused(m);
        }
        break;
    }
}

// Ends the download key in both places that know it. l.upload.offer itself stays set, and callers
// replace or clear it right afterwards.
void ClusterHub::forgetOffer(Local& l, Outbox& out) {
    if (l.upload.offer) {
        transfers_.offerClosed(l.upload.offer->key, out);
        byOfferKey_.erase(l.upload.offer->key);
    }
}

// The channel has ended for this connection: an upload in progress is dropped
// as it arrives, transfers that are not whole yet fail.
void ClusterHub::channelEnded(Local& l, Outbox& out) {
    // The order matters: uploading() and the transfers need l.upload before it is reset, and
    // drainingId and uncount() need the channel's ID before it is cleared. Needs the mutex held.
    if (l.upload.uploading())
        l.drainingId = l.channel;
    forgetOffer(l, out);
    l.upload.forEachTransfer(
        [&](const std::shared_ptr<Transfer>& t) { transfers_.channelEnded(t, out); });
    l.upload = {};
    uncount(l.channel);
    l.channel.clear();
    l.creator = false;
}

// An ID that is not counted is ignored, which is the usual case for a connection that joined a
// channel made on another node. Needs the mutex held.
void ClusterHub::uncount(const std::string& id) {
    auto it = created_.find(id);
    if (it == created_.end())
        return;
    createdByKey_.remove(it->second);
    created_.erase(it);
}

// The peer accepted this connection's offer.
void ClusterHub::onAcceptance(Local& l, const NodeEvent& e, Outbox& out) {
    if (l.channel != e.channelId)
        return;
    // The acceptor may be connected to another node, so the refusal goes through that node's
    // stream and comes out there as an event. The offer is dereferenced further down on the
    // strength of this test.
    if (auto why = l.upload.acceptanceRefusal(); !why.empty()) {
        publishTo(e.acceptor,
                  "R FileAccepted for " + channelText(e.channelId) + ": " + std::string(why));
        return;
    }
    std::shared_ptr<Transfer> superseded;
    auto t = l.upload.accept(l.channel, l.member.lock(), limits_.transferBuffer, superseded);
    out.fail(std::move(superseded), TransferFailure::superseded, "superseded by a new acceptance");
    transfers_.accepted(l.upload.offer->key, t, out);
    out.send(l.member, kAccepted);
    logFrom(std::string(e.address), events::accepted(e.channelId, e.who));
}

// An event for a connection on any node, outside the script: a refusal decided here.
void ClusterHub::publishTo(std::string_view member, std::string text) {
    // For the member "n2/ab12cd34.5" the entry goes to the stream "fv:e:n2", with the payload
    // "ab12cd34.5 " followed by the text. A name without a slash has no node to send to and is
    // dropped. The outcome is not looked at, so a lost refusal is not repeated.
    auto slash = member.find('/');
    if (slash == std::string_view::npos)
        return;
    redis_->command({"XADD", "fv:e:" + std::string(member.substr(0, slash)), "*", "e",
                     std::string(member.substr(slash + 1)) + " " + std::move(text)},
                    [](std::error_code, const RedisReply&) {});
}

// --- time ---

void ClusterHub::sweep(Clock::time_point now) {
    // Two halves: transfers and reservations are aged here whether or not Redis is up, then the
    // script is asked to sweep the cluster's channels. The first half runs under the lock and
    // gathers what the second sends.
    std::vector<std::string> touched;
    std::vector<std::string> own;
    {
        Outbox out;
        HubLock lock(mutex_);
        for (auto& [member, l] : locals_) {
            if (l.channel.empty())
                continue;
            auto last = l.upload.sweep(now, limits_.transferWait, Clock::time_point{},
                                       [&](const std::shared_ptr<Transfer>& t) {
                                           out.fail(t, TransferFailure::stalled,
                                                    "no progress within the time limit");
                                       });
            // A transfer that moved keeps its channel from being idle, wherever it was created.
            if (last > lastSweep_)
                touched.push_back(l.channel);
        }
        transfers_.sweep(now, limits_.transferWait, out);
        // A create whose channel never came back (its event was lost with Redis's
        // state) stops counting after a while.
        std::erase_if(creating_, [&](const auto& entry) {
            if (now - entry.second.since < std::chrono::minutes(1))
                return false;
            creatingByKey_.remove(entry.second.key);
            --reserved_;
            if (Local* l = byName(entry.second.conn); l && l->creating > 0)
                --l->creating;
            return true;
        });
        // Set after the loop above, which compares the progress of transfers with the time of the
        // previous sweep.
        lastSweep_ = now;
        if (!up_)
            return;
        for (const auto& [id, key] : created_)
            own.push_back(id);
    }
    // Covers answers lost without an outage, so that they need not wait for a reconnect. The names
    // it returns matter only to the check after an outage.
    departAgain();
    // Both members of a channel can be on this node and name it twice: "B", "A", "B" becomes "A",
    // "B". unique() drops neighbours only, hence the sort.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    if (touched.empty() && own.empty())
        return;
    auto a = args("sweep", node_.nodeId, node_.nodeId);
    a.push_back(std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(limits_.idle).count()));
    // The count tells the script where the touched channels end and this node's own begin. With an
    // idle limit of 600 s, "A" touched, and "A" and "B" created here, the arguments end in
    // "600000", "1", "A", "A", "B".
    a.push_back(std::to_string(touched.size()));
    a.insert(a.end(), touched.begin(), touched.end());
    a.insert(a.end(), own.begin(), own.end());
    std::weak_ptr<ClusterHub> self = weak_from_this();
    run(std::move(a), [self](std::error_code ec, const std::string&,
                             const std::vector<std::string>& logs, const RedisReply& whole) {
        auto hub = self.lock();
        // Nothing is kept for a second try: the next sweep gathers its lists afresh.
        if (!hub || ec)
            return;
        for (const auto& line : logs)
            log(events::scriptEvent(line));
        if (whole.elements.size() >= 3) {
            // Gone without an end this node saw (their state expired): forget them.
            HubLock lock(hub->mutex_);
            for (const auto& id : textsOf(whole.elements[2]))
                hub->uncount(id);
        }
    });
}

void ClusterHub::clear() {
    {
        Outbox out;
        HubLock lock(mutex_);
        for (auto& [member, l] : locals_) {
            l.upload.forEachTransfer([&](const std::shared_ptr<Transfer>& t) {
                // A transfer that has finished keeps its result; the others fail now, before the
                // entries holding them are cleared.
                if (t && !t->finished())
                    out.fail(t, TransferFailure::channelClosed, "channel closed");
            });
        }
        locals_.clear();
        byName_.clear();
        byOfferKey_.clear();
        transfers_.clear();
        created_.clear();
        createdByKey_.clear();
        creating_.clear();
        creatingByKey_.clear();
        // waiting_ is not reset with the rest: calls still under way each lower it when their
        // answer comes.
        reserved_ = 0;
        departures_.clear();
    }
    // The connections of this node leave their channels (their peers hear "Closed"),
    // and the node leaves the cluster.
    auto a = args("restart", node_.nodeId, node_.nodeId);
    // The extra argument sets this apart from the "restart" sent when the node first reaches
    // Redis.
    a.push_back("depart");
    runLogged(std::move(a));
}

void ClusterHub::onRedisState(bool up, const std::string& why) {
    bool first = false;
    {
        HubLock lock(mutex_);
        up_ = up;
        if (up)
            upSince_ = std::chrono::steady_clock::now();
        // Worked out before everUp_ is updated, and true once in the hub's life: every later
        // return of Redis takes the path after an outage.
        first = up && !everUp_;
        everUp_ = everUp_ || up;
    }
    if (!up && why == "stopped")
        return; // the node itself is stopping
    if (!up) {
        log(LogEvent("redis_unreachable",
                     "redis unreachable (" + why + "): new channels are refused until it is back",
                     LogLevel::error)
                .field("reason", why));
        // The heartbeat rests while Redis is away; beat() at the end of this method sets it going
        // again.
        heartbeat_.cancel();
        return;
    }
    if (first) {
        log(LogEvent("redis_reachable",
                     "redis reachable (" + why + "); node " + node_.nodeId + " joins the cluster")
                .field("reason", why)
                .field("node", node_.nodeId));
        // Whatever a node of this name held before it started is gone.
        runLogged(args("restart", node_.nodeId, node_.nodeId));
    } else {
        log(LogEvent("redis_reachable_again", "redis reachable again"));
        resumeAfterOutage();
    }
    beat();
}

// After an outage (Redis gone, restarted, failed over, or a connection to it lost):
// connections that ended meanwhile leave now, and every belief of a connection's
// about its channel and pending join is checked, since Redis may have lost or
// ended them meanwhile.
void ClusterHub::resumeAfterOutage() {
    // First, because the check has to know which closes are on their way once more.
    const auto closing = departAgain();
    auto check = args("check", node_.nodeId, node_.nodeId);
    {
        HubLock lock(mutex_);
        for (const auto& [member, l] : locals_) {
            // A channel whose close is on its way ends by that close: found gone
            // by the check before its own news arrives, it would be told "Closed"
            // to the member that closed it.
            const bool closes = std::find(closing.begin(), closing.end(), l.name) != closing.end();
            // A connection whose close is being told again is still checked for its pending join,
            // with an empty channel in the triple. One with neither belief to check is left out.
            const std::string channel = closes ? std::string() : l.channel;
            if (!channel.empty() || !l.pendingJoin.empty())
                check.insert(check.end(), {l.name, channel, l.pendingJoin});
        }
    }
    std::weak_ptr<ClusterHub> self = weak_from_this();
    run(std::move(check), [self](std::error_code ec, const std::string&,
                                 const std::vector<std::string>&, const RedisReply& whole) {
        auto hub = self.lock();
        if (hub && !ec)
            hub->checked(whole);
    });
}

// Triples of a connection, what of its beliefs is no longer true ('c' its
// channel, 'p' its pending join) and the channel that belief named.
void ClusterHub::checked(const RedisReply& whole) {
    if (whole.elements.size() < 3)
        return;
    const auto gone = textsOf(whole.elements[2]);
    Outbox out;
    HubLock lock(mutex_);
    // Steps by three and stops before an incomplete triple: with seven texts it reads those at 0
    // and 3 and leaves the seventh.
    for (std::size_t i = 0; i + 2 < gone.size(); i += 3) {
        Local* l = byName(connOf(gone[i]));
        const auto& what = gone[i + 1];
        const auto& id = gone[i + 2];
        if (!l)
            continue;
        // Beliefs that changed since the check was sent are not the ones checked.
        if (what == "c" && l->channel == id) {
            // Logged before channelEnded(), which clears the ID the line is to show.
            log(events::channelClosed(l->channel, "ended while redis was away"));
            channelEnded(*l, out);
            out.send(l->member, kClosed);
        } else if (what == "p" && l->pendingJoin == id) {
            log(LogEvent("join_dropped", "join dropped " + channelText(l->pendingJoin) +
                                             ": ended while redis was away")
                    .clientText("channel", l->pendingJoin)
                    .field("reason", "ended while redis was away"));
            l->pendingJoin.clear();
            out.send(l->member, kNoChannel);
        }
    }
}

// Keeps the time left of each node's heartbeat as the script reported it, in pairs of node and
// milliseconds, with the moment of reading, so that reading() can work out ages later without
// asking Redis.
void ClusterHub::heartbeatsRead(const RedisReply& whole) {
    if (whole.elements.size() < 3)
        return;
    const auto& left = whole.elements[2].elements;
    std::vector<std::pair<std::string, long long>> read;
    for (std::size_t i = 0; i + 1 < left.size(); i += 2)
        read.emplace_back(left[i].text, left[i + 1].integer);
    HubLock lock(mutex_);
    heartbeatLeft_ = std::move(read);
    heartbeatRead_ = Clock::now();
}

ClusterReading ClusterHub::reading() const {
    ClusterReading r;
    HubLock lock(mutex_);
    r.redisUp = up_;
    const double since = std::chrono::duration<double>(Clock::now() - heartbeatRead_).count();
    const double life = std::chrono::duration<double>(node_.heartbeatLife).count();
    // With a life of 30 s, a heartbeat with 22000 ms left was 8 s old when read; asked 3 s later,
    // it is reported as 11 s. One that had run out comes to 30 + 3 = 33 s. More time left than a
    // whole life would give a negative age, which max() raises to zero.
    for (const auto& [node, left] : heartbeatLeft_) {
        // A heartbeat that had run out (PTTL -2) is at least a life old.
        const double age = left >= 0 ? life - static_cast<double>(left) / 1000 : life;
        r.heartbeatAges.emplace_back(node, std::max(0.0, age) + since);
    }
    return r;
}

// Renews this node's heartbeat, reads those of the others, and sets the timer for the next round.
// It is called when Redis comes up and then by its own timer.
void ClusterHub::beat() {
    auto a = args("nodes", node_.nodeId, node_.nodeId);
    a.push_back(std::to_string(node_.heartbeatLife.count()));
    // With a life of 30 s the flag stays "0" for the first 60 s after Redis comes up, which gives
    // the other nodes time to renew heartbeats that ran out while it was away.
    const bool judge = std::chrono::steady_clock::now() - upSince_ >= 2 * node_.heartbeatLife;
    a.push_back(judge ? "1" : "0");
    std::weak_ptr<ClusterHub> self = weak_from_this();
    run(std::move(a), [self](std::error_code ec, const std::string&,
                             const std::vector<std::string>& logs, const RedisReply& whole) {
        for (const auto& line : logs)
            log(line);
        auto hub = self.lock();
        if (hub && !ec)
            hub->heartbeatsRead(whole);
    });
    // Setting a new expiry cancels a wait still pending, which then ends with an error and
    // returns. So a beat() after a reconnect does not leave two rounds of heartbeats running.
    heartbeat_.expires_after(node_.heartbeat);
    heartbeat_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
        auto hub = self.lock();
        // Without Redis the round ends here, and onRedisState() begins a new one when it is back.
        if (ec || !hub || !hub->redis_->up())
            return;
        hub->beat();
    });
}

} // namespace relay::cluster
