// What every connection of the relay shares: the limits, the channels, the
// per-address connection count and the list of live sessions that shutdown
// closes. Held through shared_ptr by each session, so it outlives them all.
#pragma once

#include "relay/hub.hpp"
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
};

class ConnectionLimiter;

// One counted connection; the count drops when the slot goes.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(std::shared_ptr<ConnectionLimiter> owner, std::string address);
    ~ConnectionSlot();
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    void release();
    std::shared_ptr<ConnectionLimiter> owner_;
    std::string address_;
};

class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
public:
    ConnectionLimiter(std::size_t total, std::size_t perAddress)
        : total_(total), perAddress_(perAddress) {}
    // A slot, or none when the address or the relay is at its limit.
    bool acquire(const std::string& address, ConnectionSlot& slot);
    std::size_t open() const;

private:
    friend class ConnectionSlot;
    void release(const std::string& address);

    const std::size_t total_;
    const std::size_t perAddress_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;
    std::unordered_map<std::string, std::size_t> byAddress_;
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
    explicit ServerContext(const Limits& l)
        : limits(l), hub(l),
          limiter(std::make_shared<ConnectionLimiter>(l.maxConnections, l.maxPerAddress)) {}
    const Limits limits;
    Hub hub;
    std::shared_ptr<ConnectionLimiter> limiter;
    SessionRegistry sessions;
    std::atomic<bool> stopping{false};
};
using ContextPtr = std::shared_ptr<ServerContext>;

// Errors that end a connection in the ordinary way (the peer went, or we closed
// it ourselves), which need no more than a short log line.
bool isOrdinaryEnd(const std::error_code& ec);

} // namespace relay
