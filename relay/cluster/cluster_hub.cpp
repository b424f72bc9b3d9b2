#include "relay/cluster/cluster_hub.hpp"

#include "relay/address_key.hpp"
#include "relay/cluster/channel_script.hpp"
#include "relay/ids.hpp"
#include "relay/log.hpp"
#include "relay/messages.hpp"
#include "relay/outbox.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <openssl/evp.h>

namespace relay::cluster {

namespace {

// Longest file name an offer may carry (as on a single relay).
constexpr std::size_t kMaxNameBytes = 1024;
// A fresh channel ID that is taken already is drawn again this many times.
constexpr unsigned kCreateAttempts = 8;

std::string channelText(std::string_view id) {
    return "channel=" + printable(id);
}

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

// The next space-separated field of `rest`, which keeps what follows it.
std::string_view takeField(std::string_view& rest) {
    auto space = rest.find(' ');
    auto field = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    return field;
}

std::vector<std::string> textsOf(const RedisReply& r) {
    std::vector<std::string> out;
    if (r.type == RedisReply::Type::array) {
        for (const auto& e : r.elements)
            out.push_back(e.text);
    }
    return out;
}

} // namespace

std::shared_ptr<ClusterHub> ClusterHub::create(const Limits& limits, NodeSettings node,
                                               std::shared_ptr<RedisClient> redis) {
    return std::shared_ptr<ClusterHub>(new ClusterHub(limits, std::move(node), std::move(redis)));
}

ClusterHub::ClusterHub(const Limits& limits, NodeSettings node, std::shared_ptr<RedisClient> redis)
    : limits_(limits), node_(std::move(node)), redis_(std::move(redis)),
      // Long enough for an idle channel to be swept first, and for a PIN wait.
      ttlText_(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  2 * (limits.idle + limits.pinWait) + std::chrono::seconds(60))
                                  .count())),
      heartbeat_(redis_->executor()) {}

ClusterHub::~ClusterHub() = default;

void ClusterHub::start() {
    std::weak_ptr<ClusterHub> weak = weak_from_this();
    redis_->subscribeTo({"fv:n:" + node_.nodeId});
    redis_->onMessage([weak](const std::string&, const std::string& payload) {
        if (auto self = weak.lock())
            self->onEvent(payload);
    });
    redis_->onState([weak](bool up, const std::string& why) {
        if (auto self = weak.lock())
            self->onRedisState(up, why);
    });
    redis_->start();
}

void ClusterHub::stop() {
    boost::asio::post(heartbeat_.get_executor(),
                      [self = shared_from_this()] { self->heartbeat_.cancel(); });
    redis_->stop();
}

// --- the script ---

std::vector<std::string> ClusterHub::args(std::string_view op, const std::string& member,
                                          const std::string& who) const {
    return {std::string(op), ttlText_, member, who};
}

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
                         ec = make_error_code(RedisError::reply_error);
                     }
                     then(ec, status, logs, reply);
                 });
}

void ClusterHub::answered(const std::weak_ptr<Member>& weak, std::error_code ec,
                          const std::string& status, const std::vector<std::string>& logs,
                          const RedisReply& whole) {
    auto m = weak.lock();
    const std::string address = m ? m->address() : std::string();
    if (ec) {
        logFrom(address, "cluster state: " + ec.message() +
                             (whole.text.empty() ? "" : " (" + printable(whole.text, 200) + ")"));
        return;
    }
    for (const auto& line : logs)
        logFrom(address, line);
    if (status == "refused" && whole.elements.size() >= 3 && m) {
        logFrom(address, "refused " + whole.elements[2].text + " from " + m->logName());
        m->refusedLater();
    }
}

std::vector<std::string> ClusterHub::memberArgs(const MemberPtr& m, std::string_view op) {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        name = local(m).name;
    }
    return args(op, name, m->logName());
}

void ClusterHub::runFor(const MemberPtr& m, std::vector<std::string> a, After after) {
    std::weak_ptr<ClusterHub> self = weak_from_this();
    std::weak_ptr<Member> weak = m;
    run(std::move(a), [self, weak, after = std::move(after)](
                          std::error_code ec, const std::string& status,
                          const std::vector<std::string>& logs, const RedisReply& whole) {
        if (auto hub = self.lock())
            hub->answered(weak, ec, status, logs, whole);
        auto member = weak.lock();
        if (after && member)
            after(*member, ec, status);
    });
}

// --- what the sessions ask ---

ClusterHub::Local& ClusterHub::local(const MemberPtr& m) {
    auto [it, added] = locals_.try_emplace(m.get());
    if (added) {
        auto conn = std::to_string(nextConn_++);
        it->second.member = m;
        it->second.name = node_.nodeId + "/" + conn;
        byName_.emplace(conn, m.get());
    }
    return it->second;
}

ClusterHub::Local* ClusterHub::byName(std::string_view conn) {
    auto it = byName_.find(std::string(conn));
    if (it == byName_.end())
        return nullptr;
    auto l = locals_.find(it->second);
    return l == locals_.end() ? nullptr : &l->second;
}

bool ClusterHub::create(const MemberPtr& m, bool words) {
    {
        Outbox out;
        std::lock_guard lock(mutex_);
        if (!up_) {
            out.send(m, std::string(kClosed));
            return true; // the outage is logged once; nothing of the client's
        }
        if (created_.size() >= limits_.maxChannels) {
            out.send(m, std::string(kClosed));
            logFrom(m->address(), "refused create: channel limit reached from " + m->logName());
            return false;
        }
        auto byKey = createdByKey_.find(addressKey(m->address()));
        if (byKey != createdByKey_.end() && byKey->second >= limits_.maxChannelsPerAddress) {
            out.send(m, std::string(kClosed));
            logFrom(m->address(),
                    "refused create: channel limit for its address reached from " + m->logName());
            return false;
        }
        local(m);
    }
    createWithId(m, words, 0);
    return true;
}

void ClusterHub::createWithId(const MemberPtr& m, bool words, unsigned attempt) {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        name = local(m).name;
    }
    std::string id = words ? randomWordsId() : randomUuid();
    auto a = args("create", name, m->logName());
    a.push_back(id);
    a.push_back(createdMessage(id));
    std::weak_ptr<ClusterHub> self = weak_from_this();
    std::weak_ptr<Member> weak = m;
    run(std::move(a), [self, weak, words, attempt,
                       id](std::error_code ec, const std::string& status,
                           const std::vector<std::string>& logs, const RedisReply& whole) {
        auto hub = self.lock();
        auto member = weak.lock();
        if (!hub || !member)
            return;
        if (!ec && status == "exists" && attempt + 1 < kCreateAttempts) {
            hub->createWithId(member, words, attempt + 1);
            return;
        }
        hub->answered(weak, ec, status, logs, whole);
        if (!ec && status == "ok")
            logFrom(member->address(), "channel created " + channelText(id) + " by " +
                                           member->logName() + (words ? " (words)" : " (uuid)"));
        else if (ec == RedisError::unavailable || status == "exists")
            member->deliver(std::string(kClosed)); // never reached Redis, or no ID was free
    });
}

bool ClusterHub::join(const MemberPtr& m, std::string_view id) {
    {
        std::lock_guard lock(mutex_);
        if (!up_) {
            m->deliver(std::string(kNoChannel));
            return true;
        }
    }
    const std::string pin = randomPin();
    const std::string salt = randomKey();
    auto a = memberArgs(m, "join");
    a.insert(a.end(),
             {std::string(id), printable(id), salt, sha1Hex(salt + pin),
              askJoinMessage(m->address(), pin),
              std::to_string(
                  std::chrono::duration_cast<std::chrono::milliseconds>(limits_.pinWait).count())});
    runFor(m, std::move(a), [](Member& member, std::error_code ec, const std::string&) {
        if (ec == RedisError::unavailable)
            member.deliver(std::string(kNoChannel));
    });
    return true;
}

bool ClusterHub::pin(const MemberPtr& m, std::string_view id, std::string_view pin) {
    auto a = memberArgs(m, "pin");
    a.insert(a.end(), {std::string(id), printable(id), std::string(pin), joinedMessage(id),
                       std::to_string(limits_.pinAttempts)});
    runFor(m, std::move(a), [](Member& member, std::error_code ec, const std::string&) {
        if (ec == RedisError::unavailable)
            member.deliver(std::string(kNoChannel)); // the join cannot complete
    });
    return true;
}

bool ClusterHub::close(const MemberPtr& m, std::string_view id) {
    auto a = memberArgs(m, "close");
    a.insert(a.end(), {std::string(id), printable(id)});
    runFor(m, std::move(a));
    return true;
}

bool ClusterHub::offer(const MemberPtr& m, std::string_view id, std::uint64_t size,
                       std::string_view mediaType, std::string_view name) {
    if (name.size() > kMaxNameBytes) {
        logFrom(m->address(), "refused fileMetadata for " + channelText(id) +
                                  ": name too long from " + m->logName());
        return false;
    }
    // The node's ID leads the key: the proxy in front routes the download here.
    const std::string key = node_.nodeId + "." + randomKey();
    const std::string cleanName = cleanFileName(name);
    const std::string type = cleanMediaType(mediaType);
    auto a = memberArgs(m, "offer");
    a.insert(a.end(),
             {std::string(id), printable(id), key, metadataMessage(cleanName, size, type, key),
              std::to_string(size), type, cleanName});
    runFor(m, std::move(a),
           [id = std::string(id), size, type](Member& member, std::error_code ec,
                                              const std::string& status) {
               if (!ec && status == "ok")
                   logFrom(member.address(), "offer " + channelText(id) + " from " +
                                                 member.logName() +
                                                 " size=" + std::to_string(size) + " type=" + type);
           });
    return true;
}

bool ClusterHub::accept(const MemberPtr& m, std::string_view id) {
    auto a = memberArgs(m, "accept");
    a.insert(a.end(), {std::string(id), printable(id), m->address()});
    runFor(m, std::move(a));
    return true;
}

Channels::BlockTarget ClusterHub::block(const MemberPtr& m, std::string_view id,
                                        std::uint64_t number) {
    Outbox out;
    std::lock_guard lock(mutex_);
    auto it = locals_.find(m.get());
    if (it == locals_.end() || it->second.channel != id) {
        if (it != locals_.end() && !it->second.drainingId.empty() && it->second.drainingId == id)
            return {}; // the rest of an upload whose channel has ended
        logFrom(m->address(),
                "refused FileBlock for " + channelText(id) + ": not a member from " + m->logName());
        return {true, nullptr};
    }
    auto step = it->second.upload.block(number);
    if (step.abandoned) // the previous upload never said "FileSent "
        out.fail(std::move(step.abandoned), "a new upload began before the last ended");
    if (!step.refusal.empty()) {
        logFrom(m->address(), "refused FileBlock for " + channelText(id) + ": " +
                                  std::string(step.refusal) + " from " + m->logName());
        return {true, nullptr};
    }
    return {false, std::move(step.transfer)};
}

bool ClusterHub::sent(const MemberPtr& m, std::string_view id) {
    std::shared_ptr<Transfer> ended;
    {
        std::lock_guard lock(mutex_);
        auto it = locals_.find(m.get());
        if (it == locals_.end() || it->second.channel != id) {
            if (it != locals_.end() && !it->second.drainingId.empty() &&
                it->second.drainingId == id) {
                it->second.drainingId.clear();
                return true;
            }
            logFrom(m->address(), "refused FileSent for " + channelText(id) +
                                      ": not a member from " + m->logName());
            return false;
        }
        auto step = it->second.upload.sent();
        if (!step.refusal.empty()) {
            logFrom(m->address(), "refused FileSent for " + channelText(id) + ": " +
                                      std::string(step.refusal) + " from " + m->logName());
            return false;
        }
        ended = std::move(step.ended);
    }
    if (ended)
        ended->uploadEnded();
    return true;
}

void ClusterHub::leave(const Member* m) {
    std::string name;
    {
        Outbox out;
        std::lock_guard lock(mutex_);
        auto it = locals_.find(m);
        if (it == locals_.end())
            return;
        Local& l = it->second;
        name = l.name;
        if (!l.channel.empty())
            channelEnded(l, l.channel, out);
        byName_.erase(name.substr(name.find('/') + 1));
        locals_.erase(it);
        if (!up_) {
            leavesWhileDown_.push_back(name);
            return;
        }
    }
    run(args("leave", name, m->logName()),
        [address = m->address()](std::error_code, const std::string&,
                                 const std::vector<std::string>& logs, const RedisReply&) {
            for (const auto& line : logs)
                logFrom(address, line);
        });
}

std::shared_ptr<Transfer> ClusterHub::claimDownload(std::string_view key, std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(std::string(key));
    if (it == downloads_.end())
        return nullptr;
    auto t = it->second.lock();
    if (!t || t->state() != Transfer::State::accepted || t->info().name != name)
        return nullptr;
    return t;
}

bool ClusterHub::offerAwaitsAcceptance(std::string_view key, std::string_view name) {
    std::lock_guard lock(mutex_);
    if (downloads_.count(std::string(key)))
        return false;
    for (const auto& [member, l] : locals_) {
        if (l.upload.offer && l.upload.offer->key == key)
            return l.upload.offer->name == name;
    }
    return false;
}

bool ClusterHub::busy(const Member* m) const {
    std::lock_guard lock(mutex_);
    auto it = locals_.find(m);
    return it != locals_.end() && (!it->second.channel.empty() || !it->second.pendingJoin.empty() ||
                                   !it->second.drainingId.empty());
}

std::size_t ClusterHub::channelCount() const {
    std::lock_guard lock(mutex_);
    return created_.size();
}

// --- events from the script ---

void ClusterHub::onEvent(const std::string& payload) {
    Outbox out;
    std::lock_guard lock(mutex_);
    std::string_view rest = payload;
    const auto conn = takeField(rest);
    const auto kind = takeField(rest);
    Local* l = byName(conn);
    if (!l)
        return; // the connection has ended here already
    if (kind == "M") {
        out.send(l->member, std::string(rest));
    } else if (kind == "E") {
        const auto id = takeField(rest);
        l->channel = std::string(id);
        l->pendingJoin.clear();
        l->drainingId.clear();
        l->upload = {};
        if (rest == "0") {
            if (auto m = l->member.lock()) {
                auto key = addressKey(m->address());
                ++createdByKey_[key];
                created_[l->channel] = std::move(key);
            }
        }
    } else if (kind == "P") {
        l->pendingJoin = std::string(rest);
    } else if (kind == "p") {
        if (l->pendingJoin == rest)
            l->pendingJoin.clear();
    } else if (kind == "L") {
        if (l->channel == rest)
            channelEnded(*l, l->channel, out);
    } else if (kind == "O") {
        const auto id = takeField(rest);
        if (l->channel != id)
            return;
        UploadSide::Offer o;
        o.key = std::string(takeField(rest));
        o.size = std::strtoull(std::string(takeField(rest)).c_str(), nullptr, 10);
        o.mediaType = std::string(takeField(rest));
        o.name = std::string(rest);
        l->upload.offer = std::move(o);
    } else if (kind == "A") {
        onAcceptance(*l, rest, out);
    } else if (kind == "R") {
        if (auto m = l->member.lock()) {
            logFrom(m->address(), "refused " + std::string(rest) + " from " + m->logName());
            out.refused(m);
        }
    }
}

// The channel has ended for this connection: an upload in progress is dropped
// as it arrives, transfers that are not whole yet fail.
void ClusterHub::channelEnded(Local& l, const std::string& id, Outbox& out) {
    if (l.upload.uploading())
        l.drainingId = id;
    l.upload.forEachTransfer([&](const std::shared_ptr<Transfer>& t) { endWithChannel(t, out); });
    l.upload = {};
    uncount(id);
    l.channel.clear();
}

void ClusterHub::uncount(const std::string& id) {
    auto it = created_.find(id);
    if (it == created_.end())
        return;
    auto count = createdByKey_.find(it->second);
    if (count != createdByKey_.end() && --count->second == 0)
        createdByKey_.erase(count);
    created_.erase(it);
}

void ClusterHub::endWithChannel(const std::shared_ptr<Transfer>& t, Outbox& out) {
    if (!t || t->finished())
        return;
    if (!t->uploadComplete()) {
        out.fail(t, "channel closed");
        return;
    }
    if (std::find(delivering_.begin(), delivering_.end(), t) == delivering_.end())
        delivering_.push_back(t);
}

// "A <id> <acceptor> <address> <who>": the peer accepted this connection's offer.
void ClusterHub::onAcceptance(Local& l, std::string_view rest, Outbox& out) {
    const auto id = std::string(takeField(rest));
    const auto acceptor = std::string(takeField(rest));
    const auto address = std::string(takeField(rest));
    const auto who = std::string(rest);
    if (l.channel != id)
        return;
    if (auto why = l.upload.acceptanceRefusal(); !why.empty()) {
        publishTo(acceptor, "R FileAccepted for " + channelText(id) + ": " + std::string(why));
        return;
    }
    std::shared_ptr<Transfer> superseded;
    auto t = l.upload.accept(id, l.member.lock(), limits_.transferBuffer, superseded);
    out.fail(std::move(superseded), "superseded by a new acceptance");
    downloads_[l.upload.offer->key] = t;
    out.send(l.member, std::string(kAccepted));
    logFrom(address, "accepted " + channelText(id) + " by " + who);
}

// An event for a connection on any node, outside the script: a refusal decided here.
void ClusterHub::publishTo(std::string_view member, std::string text) {
    auto slash = member.find('/');
    if (slash == std::string_view::npos)
        return;
    redis_->command({"PUBLISH", "fv:n:" + std::string(member.substr(0, slash)),
                     std::string(member.substr(slash + 1)) + " " + std::move(text)},
                    [](std::error_code, RedisReply) {});
}

// --- time ---

void ClusterHub::sweep(Clock::time_point now) {
    std::vector<std::string> touched;
    std::vector<std::string> own;
    {
        Outbox out;
        std::lock_guard lock(mutex_);
        for (auto& [member, l] : locals_) {
            if (l.channel.empty())
                continue;
            auto last = l.upload.sweep(now, limits_.transferWait, Clock::time_point{},
                                       [&](const std::shared_ptr<Transfer>& t) {
                                           out.fail(t, "no progress within the time limit");
                                       });
            // A transfer that moved keeps its channel from being idle, wherever it was created.
            if (last > lastSweep_)
                touched.push_back(l.channel);
        }
        std::erase_if(delivering_, [&](const std::shared_ptr<Transfer>& t) {
            if (t->finished())
                return true;
            if (!t->stalled(now, limits_.transferWait))
                return false;
            out.fail(t, "no progress within the time limit");
            return true;
        });
        for (auto it = downloads_.begin(); it != downloads_.end();) {
            auto t = it->second.lock();
            if (!t || t->finished())
                it = downloads_.erase(it);
            else
                ++it;
        }
        lastSweep_ = now;
        if (!up_)
            return;
        for (const auto& [id, key] : created_)
            own.push_back(id);
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    if (touched.empty() && own.empty())
        return;
    auto a = args("sweep", node_.nodeId, node_.nodeId);
    a.push_back(std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(limits_.idle).count()));
    a.push_back(std::to_string(touched.size()));
    a.insert(a.end(), touched.begin(), touched.end());
    a.insert(a.end(), own.begin(), own.end());
    std::weak_ptr<ClusterHub> self = weak_from_this();
    run(std::move(a), [self](std::error_code ec, const std::string&,
                             const std::vector<std::string>& logs, const RedisReply& whole) {
        auto hub = self.lock();
        if (!hub || ec)
            return;
        for (const auto& line : logs)
            log(line);
        if (whole.elements.size() >= 3) {
            // Gone without an end this node saw (their state expired): forget them.
            std::lock_guard lock(hub->mutex_);
            for (const auto& id : textsOf(whole.elements[2]))
                hub->uncount(id);
        }
    });
}

void ClusterHub::clear() {
    {
        Outbox out;
        std::lock_guard lock(mutex_);
        for (auto& [member, l] : locals_) {
            l.upload.forEachTransfer([&](const std::shared_ptr<Transfer>& t) {
                if (t && !t->finished())
                    out.fail(t, "channel closed");
            });
        }
        locals_.clear();
        byName_.clear();
        downloads_.clear();
        delivering_.clear();
        created_.clear();
        createdByKey_.clear();
    }
    // The connections of this node leave their channels (their peers hear "Closed"),
    // and the node leaves the cluster.
    auto depart = args("restart", node_.nodeId, node_.nodeId);
    depart.push_back("depart");
    run(std::move(depart), [](std::error_code, const std::string&,
                              const std::vector<std::string>& logs, const RedisReply&) {
        for (const auto& line : logs)
            log(line);
    });
}

void ClusterHub::onRedisState(bool up, const std::string& why) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        up_ = up;
        if (up)
            upSince_ = std::chrono::steady_clock::now();
        first = up && !everUp_;
        everUp_ = everUp_ || up;
    }
    if (!up && why == "stopped")
        return; // the node itself is stopping
    if (!up) {
        log("redis unreachable (" + why + "): new channels are refused until it is back");
        heartbeat_.cancel();
        return;
    }
    if (first) {
        log("redis reachable (" + why + "); node " + node_.nodeId + " joins the cluster");
        // Whatever a node of this name held before it started is gone.
        run(args("restart", node_.nodeId, node_.nodeId),
            [](std::error_code, const std::string&, const std::vector<std::string>& logs,
               const RedisReply&) {
                for (const auto& line : logs)
                    log(line);
            });
    } else {
        log("redis reachable again");
        resumeAfterOutage();
    }
    beat();
}

// After an outage: connections that ended meanwhile leave now, and channels that
// ended meanwhile (another node saw this one as gone) end here too.
void ClusterHub::resumeAfterOutage() {
    std::vector<std::string> leaves;
    auto check = args("check", node_.nodeId, node_.nodeId);
    {
        std::lock_guard lock(mutex_);
        leaves.swap(leavesWhileDown_);
        for (const auto& [member, l] : locals_) {
            if (!l.channel.empty()) {
                check.push_back(l.name);
                check.push_back(l.channel);
            }
        }
    }
    for (const auto& name : leaves)
        run(args("leave", name, name), [](std::error_code, const std::string&,
                                          const std::vector<std::string>& logs, const RedisReply&) {
            for (const auto& line : logs)
                log(line);
        });
    std::weak_ptr<ClusterHub> self = weak_from_this();
    run(std::move(check), [self](std::error_code ec, const std::string&,
                                 const std::vector<std::string>&, const RedisReply& whole) {
        auto hub = self.lock();
        if (!hub || ec || whole.elements.size() < 3)
            return;
        Outbox out;
        std::lock_guard lock(hub->mutex_);
        for (const auto& id : textsOf(whole.elements[2])) {
            for (auto& [member, l] : hub->locals_) {
                if (l.channel == id) {
                    hub->channelEnded(l, id, out);
                    out.send(l.member, std::string(kClosed));
                    log("channel closed " + channelText(id) + ": ended while redis was away");
                }
            }
        }
    });
}

void ClusterHub::beat() {
    auto a = args("nodes", node_.nodeId, node_.nodeId);
    a.push_back(std::to_string(node_.heartbeatLife.count()));
    const bool judge = std::chrono::steady_clock::now() - upSince_ >= 2 * node_.heartbeatLife;
    a.push_back(judge ? "1" : "0");
    run(std::move(a), [](std::error_code, const std::string&, const std::vector<std::string>& logs,
                         const RedisReply&) {
        for (const auto& line : logs)
            log(line);
    });
    heartbeat_.expires_after(node_.heartbeat);
    heartbeat_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
        auto hub = self.lock();
        if (ec || !hub || !hub->redis_->up())
            return;
        hub->beat();
    });
}

} // namespace relay::cluster
