// One hiredis asynchronous connection driven by Asio on a strand: hiredis's event
// hooks become async_wait calls on a stream_descriptor over hiredis's socket, and
// steady_timers bound the connect and every answer, which hiredis 0.14 does not.
//
// A connection is used once: opened, then lost or closed, never opened again. It
// ends in one of two ways. Lost: the server went, a connect or an answer took too
// long, or fail() was called; `lost` is then posted once and the outstanding
// commands fail (`timed_out` for the one that took too long, `disconnected` for the
// rest). Closed by its owner with close(code): the outstanding ones fail with
// `code` and nothing else is posted. Every event and reply handler is posted to the
// strand, never called inside hiredis, so they may do anything.
#pragma once

#include "relay/cluster/redis.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <map>

struct redisAsyncContext;

namespace relay::cluster {

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Clock = std::chrono::steady_clock;
    using ReplyHandler = RedisClient::ReplyHandler;

    struct Events {
        std::function<void()> connected;
        std::function<void(const std::string& why)> lost;
    };

    // Everything on `strand`: each method is called on it.
    RedisConnection(Strand strand, std::chrono::milliseconds timeout, Events events);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // Resolves (a host name off the strand's thread) and connects; `connected` or
    // `lost` follows.
    void open(const RedisAddress& address);
    void send(const std::vector<std::string>& args, ReplyHandler handler);
    // Commands sent and not answered yet.
    std::size_t outstanding() const { return pending_.size(); }
    // Ends the connection as lost, for `why`.
    void fail(const std::string& why);
    // Ends the connection quietly; outstanding commands fail with `code`.
    void close(std::error_code code);

private:
    struct Pending {
        ReplyHandler handler;
        Clock::time_point deadline;
    };

    using Callback = void(redisAsyncContext*, void*, void*);
    // Queues a command in hiredis, its arguments binary-safe.
    bool submit(const std::vector<std::string>& args, Callback* callback, void* privdata);
    void attach(redisAsyncContext* context);
    void end(std::error_code code, const std::string* why);
    void freeContext();
    void contextGone();
    void settle(std::uint64_t id, std::error_code code, RedisReply reply);
    void armWatchdog();
    void checkDeadlines();
    void armRead();
    void armWrite();
    void onConnected(bool ok);
    void onReply(std::uint64_t id, RedisReply reply);
    template <typename F> void postToStrand(F&& f);

    // hiredis's C callbacks and event hooks.
    static void connectCallback(const redisAsyncContext* context, int status);
    static void replyCallback(redisAsyncContext* context, void* reply, void* privdata);
    static void addRead(void* self);
    static void delRead(void* self);
    static void addWrite(void* self);
    static void delWrite(void* self);
    static void cleanup(void* self);

    Strand strand_;
    const std::chrono::milliseconds timeout_;
    Events events_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::posix::stream_descriptor socket_;
    boost::asio::steady_timer watchdog_;
    std::uint16_t port_ = 0;

    // Owned by hiredis once connected: it frees it itself when the connection
    // fails, and cleanup() then sets this to null. The liveness token for every
    // pending wait.
    redisAsyncContext* context_ = nullptr;
    bool ended_ = false;
    int inHiredis_ = 0; // hiredis frames on the stack: no redisAsyncFree then
    bool wantRead_ = false, wantWrite_ = false;
    bool readArmed_ = false, writeArmed_ = false, watchdogArmed_ = false;

    std::optional<Clock::time_point> connectDeadline_;
    // By id, which is the order sent and so the order of the deadlines.
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t nextId_ = 1;
};

} // namespace relay::cluster
