// What every connection of the relay shares: the limits, the channels, the
// per-address connection count and the list of live sessions that shutdown
// closes. Held through shared_ptr by each session, so it outlives them all.
#pragma once

#include "relay/channels.hpp"
#include "relay/options.hpp"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

namespace relay {

// A session that shutdown can end. `stop` may be called from any thread.
class Stoppable {
public:
    virtual ~Stoppable() = default;
    virtual void stop() = 0;
    // Ended to make room for a newcomer while the relay is full.
    virtual void evict() { stop(); }
};

class ConnectionLimiter;

// One counted connection; the count drops when the slot goes.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ~ConnectionSlot();
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // The session that eviction ends.
    void bind(std::weak_ptr<Stoppable> session);
    // In a channel or finishing an upload: never evicted. Any thread.
    void setBusy(bool busy);
    // Admitted past its address's limit: it may only become a download.
    bool provisional() const;
    // Now a download: no longer counted against its address, never evicted.
    void becomeDownload();

private:
    friend class ConnectionLimiter;
    struct Entry;
    ConnectionSlot(std::shared_ptr<ConnectionLimiter> owner, std::shared_ptr<Entry> entry);
    void release();
    std::shared_ptr<ConnectionLimiter> owner_;
    std::shared_ptr<Entry> entry_;
};

// Counts connections in all and per address key (see addressKey). A full relay
// makes room for a newcomer by evicting the oldest idle connection (not in a
// channel, not transferring) of the key that holds the most, when that key
// holds clearly more than the newcomer's. Past its limit a key may open as
// many connections again, provisionally: those may only become downloads,
// which a NAT shared by many users needs and which the offers bound anyway.
class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
public:
    ConnectionLimiter(std::size_t total, std::size_t perAddress)
        : total_(total), perAddress_(perAddress) {}

    enum class Admission { refused, admitted, provisional, evicted };
    // `evicted`: admitted after another connection was evicted for it.
    Admission acquire(const std::string& key, ConnectionSlot& slot);
    std::size_t open() const;

private:
    friend class ConnectionSlot;
    using Entry = ConnectionSlot::Entry;
    using EntryList = std::list<std::shared_ptr<Entry>>;
    struct Group {
        EntryList entries; // oldest first; downloads are not here
        std::size_t normal = 0;
        std::size_t provisional = 0;
        std::size_t weight() const { return normal + provisional; }
    };

    // Under the mutex: takes the victim out of the counts.
    std::shared_ptr<Entry> takeVictim(std::size_t newcomerWeight);
    void uncount(Entry& e);
    void release(Entry& e);
    void becomeDownload(Entry& e);
    void bind(Entry& e, std::weak_ptr<Stoppable> session);
    bool provisional(const Entry& e) const;

    const std::size_t total_;
    const std::size_t perAddress_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;
    std::unordered_map<std::string, Group> groups_;
};

class SessionRegistry {
public:
    void add(std::weak_ptr<Stoppable> session);
    void stopAll();
    std::size_t live();

private:
    std::mutex mutex_;
    std::list<std::weak_ptr<Stoppable>> sessions_;
};

struct ServerContext {
    // `channels` is whichever backend the relay was composed with (its own memory, or
    // Redis shared with other nodes); sessions know it only as Channels.
    ServerContext(const Limits& l, std::shared_ptr<Channels> channels)
        : limits(l), ownChannels(std::move(channels)), channels(*ownChannels),
          limiter(std::make_shared<ConnectionLimiter>(l.maxConnections, l.maxPerAddress)) {}
    const Limits limits;
    std::shared_ptr<Channels> ownChannels;
    Channels& channels;
    std::shared_ptr<ConnectionLimiter> limiter;
    SessionRegistry sessions;
    std::atomic<bool> stopping{false};
    // A cluster node that drains keeps serving the downloads of its uploads, but new
    // WebSocket connections are answered 503, which the proxy in front retries on
    // another node.
    std::atomic<bool> refusingWebSockets{false};
};
using ContextPtr = std::shared_ptr<ServerContext>;

// Errors that end a connection in the ordinary way (the peer went, or we closed
// it ourselves), which need no more than a short log line.
bool isOrdinaryEnd(const std::error_code& ec);

} // namespace relay
