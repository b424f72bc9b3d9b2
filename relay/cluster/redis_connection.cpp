/*
 * Joins hiredis's asynchronous API, which leaves the waiting to its user, to Asio. open() obtains
 * a context, attach() hooks it up, and from then on armRead() and armWrite() wait for the socket
 * and let hiredis do the actual reading and writing. What hiredis has to tell comes back through
 * static callbacks to onConnected(), onReply() and contextGone(). Handlers wait in pending_ until
 * settle() or end() takes them out and posts them. The flag ended_ is set once and checked after
 * each wait, since a completion may already be queued when the connection ends.
 */
#include "relay/cluster/redis_connection.hpp"

#include "relay/cluster/redis_reply.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <utility>

namespace relay::cluster {

namespace asio = boost::asio;

namespace {

// Relies on attach() having stored `this` in the context. The pointer is raw, so the destructor
// frees the context before the object goes.
RedisConnection* owner(const redisAsyncContext* context) {
    return static_cast<RedisConnection*>(context->data);
}

// hiredis hands back a void* of ours with each reply: it carries the command's id as
// a value and is never dereferenced.
void* token(std::uint64_t id) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
}

std::uint64_t idOf(void* privdata) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(privdata));
}

} // namespace

RedisConnection::RedisConnection(Strand strand, std::chrono::milliseconds timeout, Events events)
    : strand_(std::move(strand)), timeout_(timeout), events_(std::move(events)), resolver_(strand_),
      socket_(strand_), watchdog_(strand_) {}

// ended_ is set first because freeing the context leads through cleanup() to contextGone(), which
// would otherwise report a loss from a half-destroyed object.
RedisConnection::~RedisConnection() {
    ended_ = true;
    freeContext();
}

// Posts even when already on the strand, where a dispatch could run the handler at once, in the
// middle of end() or a hiredis callback.
template <typename F> void RedisConnection::postToStrand(F&& f) {
    asio::post(strand_, std::forward<F>(f));
}

void RedisConnection::open(const RedisAddress& address) {
    // One deadline covers name resolution and connect together; onConnected() clears it.
    connectDeadline_ = Clock::now() + timeout_;
    armWatchdog();
    if (!address.socketPath.empty()) {
        attach(redisAsyncConnectUnix(address.socketPath.c_str()));
        return;
    }
    port_ = address.port;
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address.host, ec);
    if (!ec) {
        attach(redisAsyncConnect(ip.to_string().c_str(), port_));
        return;
    }
    // hiredis would resolve a name with a blocking getaddrinfo on our thread.
    resolver_.async_resolve(
        address.host, std::to_string(port_),
        [self = shared_from_this()](const boost::system::error_code& error,
                                    const asio::ip::tcp::resolver::results_type& results) {
            // Cancelling the resolver cannot recall a completion already queued, so a result may
            // still arrive after the end.
            if (self->ended_)
                return;
            if (error || results.empty()) {
                self->fail("cannot resolve the host: " +
                           (error ? error.message() : std::string("no address")));
                return;
            }
            // IPv4 first, as hiredis itself does.
            auto chosen = results.begin()->endpoint();
            for (const auto& entry : results) {
                if (entry.endpoint().address().is_v4()) {
                    chosen = entry.endpoint();
                    break;
                }
            }
            self->attach(redisAsyncConnect(chosen.address().to_string().c_str(), self->port_));
        });
}

// Takes over the context. Until context_ is set, each failure must free it here, because end()
// frees only what context_ points to.
void RedisConnection::attach(redisAsyncContext* context) {
    if (context == nullptr) {
        fail("cannot make a hiredis context");
        return;
    }
    if (context->c.err != 0) {
        // Copied before the free, since errstr lies inside the context.
        const std::string why = context->c.errstr;
        redisAsyncFree(context);
        fail(why);
        return;
    }
    boost::system::error_code ec;
    // The descriptor and hiredis now hold the same fd, and only hiredis may close it;
    // contextGone() releases it from socket_ for that reason.
    socket_.assign(context->c.fd, ec);
    if (ec) {
        redisAsyncFree(context);
        fail("cannot watch the socket: " + ec.message());
        return;
    }
    context_ = context;
    context->data = this;
    context->ev.data = this;
    context->ev.addRead = &RedisConnection::addRead;
    context->ev.delRead = &RedisConnection::delRead;
    context->ev.addWrite = &RedisConnection::addWrite;
    context->ev.delWrite = &RedisConnection::delWrite;
    context->ev.cleanup = &RedisConnection::cleanup;
    if (context->c.connection_type == REDIS_CONN_TCP)
        redisEnableKeepAlive(&context->c);
    // After the hooks: this asks for the first write event, which tells the
    // connect's end.
    redisAsyncSetConnectCallback(context, &RedisConnection::connectCallback);
}

bool RedisConnection::submit(const std::vector<std::string>& args, Callback* callback,
                             void* privdata) {
    // A command sent while the host name is still being resolved has no context yet and is
    // refused, not queued.
    if (ended_ || context_ == nullptr)
        return false;
    std::vector<const char*> pointers;
    std::vector<std::size_t> sizes;
    for (const auto& a : args) {
        pointers.push_back(a.data());
        sizes.push_back(a.size());
    }
    return redisAsyncCommandArgv(context_, callback, privdata, static_cast<int>(args.size()),
                                 pointers.data(), sizes.data()) == REDIS_OK;
}

void RedisConnection::send(const std::vector<std::string>& args, ReplyHandler handler) {
    const auto id = nextId_++;
    if (!submit(args, &RedisConnection::replyCallback, token(id))) {
        postToStrand([h = std::move(handler)] { h(RedisError::disconnected, {}); });
        return;
    }
    // Adding the entry after the submit loses no reply: hiredis has only queued the command, and
    // answers are read in a later completion of armRead().
    pending_.emplace(id, Pending{std::move(handler), Clock::now() + timeout_});
    armWatchdog();
}

void RedisConnection::fail(const std::string& why) {
    end(RedisError::disconnected, &why);
}

void RedisConnection::close(std::error_code code) {
    end(code, nullptr);
}

// `why` selects the ending: set for a loss, null for a close. Handlers are posted before `lost`,
// so on the strand the owner sees its commands fail before it hears of the loss.
void RedisConnection::end(std::error_code code, const std::string* why) {
    if (ended_)
        return;
    // Set before anything else, so that a second call returns at once and contextGone(), reached
    // from freeContext(), does not fail the connection again.
    ended_ = true;
    connectDeadline_.reset();
    watchdog_.cancel();
    resolver_.cancel();
    for (auto& [id, pending] : std::exchange(pending_, {}))
        postToStrand([h = std::move(pending.handler), code] { h(code, {}); });
    if (why != nullptr && events_.lost)
        postToStrand([lost = events_.lost, why = *why] { lost(why); });
    // A `connected` already posted looks up events_ only when it runs, so clearing them withdraws
    // it. It also drops whatever the owner's callbacks hold.
    if (why == nullptr)
        events_ = {};
    if (context_ != nullptr) {
        // Freed inside one of its own callbacks, hiredis would go on using it.
        if (inHiredis_ > 0)
            postToStrand([self = shared_from_this()] { self->freeContext(); });
        else
            freeContext();
    }
}

// May run late, posted by end(), when hiredis has already freed the context itself; context_ is
// then null and nothing is left to do.
void RedisConnection::freeContext() {
    if (context_ == nullptr)
        return;
    // Runs the outstanding callbacks with no reply (ignored: end() has failed
    // them), then cleanup(), which sets context_ to null.
    redisAsyncFree(context_);
    context_ = nullptr;
}

void RedisConnection::contextGone() {
    if (context_ == nullptr)
        return; // hiredis may clean up twice
    const std::string why = context_->c.err != 0 ? context_->c.errstr : "connection closed";
    // Cleared before fail(), so that end() finds no context to free: hiredis is already freeing
    // this one.
    context_ = nullptr;
    wantRead_ = wantWrite_ = false;
    // hiredis closes the socket; waits still pending end with operation_aborted.
    if (socket_.is_open())
        socket_.release();
    if (!ended_)
        fail(why);
}

void RedisConnection::settle(std::uint64_t id, std::error_code code, RedisReply reply) {
    auto found = pending_.find(id);
    if (found == pending_.end())
        return;
    postToStrand([h = std::move(found->second.handler), code, r = std::move(reply)]() mutable {
        h(code, std::move(r));
    });
    pending_.erase(found);
}

// One timer serves both kinds of deadline. While armed it is left alone: every deadline is set
// timeout_ ahead, so a new one is never earlier. With 5000 ms, opened at 0, connected at 10 and a
// command sent at 20, it fires at 5000, finds nothing due and is armed again for 5020.
void RedisConnection::armWatchdog() {
    if (ended_ || watchdogArmed_)
        return;
    auto next = connectDeadline_;
    if (!pending_.empty() && (!next || pending_.begin()->second.deadline < *next))
        next = pending_.begin()->second.deadline;
    if (!next)
        return;
    watchdogArmed_ = true;
    watchdog_.expires_at(*next);
    watchdog_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->watchdogArmed_ = false;
        if (!ec && !self->ended_)
            self->checkDeadlines();
    });
}

void RedisConnection::checkDeadlines() {
    const auto now = Clock::now();
    const auto limit = std::to_string(timeout_.count()) + " ms";
    if (connectDeadline_ && *connectDeadline_ <= now) {
        fail("no connection within " + limit);
        return;
    }
    if (!pending_.empty() && pending_.begin()->second.deadline <= now) {
        // A late answer would be taken for the next command's: the connection
        // goes, and the others outstanding on it fail as disconnected.
        settle(pending_.begin()->first, RedisError::timed_out, {});
        fail("no answer within " + limit);
        return;
    }
    armWatchdog();
}

// An Asio wait fires once, while hiredis expects read events until delRead(), so each completion
// arms the next. readArmed_ keeps it to one wait however often hiredis asks.
void RedisConnection::armRead() {
    if (ended_ || context_ == nullptr || readArmed_ || !wantRead_)
        return;
    readArmed_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                           self->readArmed_ = false;
                           // Tested before ec: releasing the socket aborts the wait, and that is
                           // not a new failure.
                           if (self->ended_ || self->context_ == nullptr)
                               return;
                           if (ec) {
                               self->fail("cannot wait on the socket: " + ec.message());
                               return;
                           }
                           if (!self->wantRead_)
                               return;
                           // Counts the frame so that end(), if reached from a callback in this
                           // call, postpones freeing the context.
                           ++self->inHiredis_;
                           redisAsyncHandleRead(self->context_);
                           --self->inHiredis_;
                           self->armRead();
                       });
}

// Works as armRead() does. A socket is writable nearly all the time, so the loop rests only
// because hiredis calls delWrite() once its output is sent.
void RedisConnection::armWrite() {
    if (ended_ || context_ == nullptr || writeArmed_ || !wantWrite_)
        return;
    writeArmed_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                           self->writeArmed_ = false;
                           if (self->ended_ || self->context_ == nullptr)
                               return;
                           if (ec) {
                               self->fail("cannot wait on the socket: " + ec.message());
                               return;
                           }
                           if (!self->wantWrite_)
                               return;
                           ++self->inHiredis_;
                           redisAsyncHandleWrite(self->context_);
                           --self->inHiredis_;
                           self->armWrite();
                       });
}

void RedisConnection::onConnected(bool ok) {
    // A failed connect is reported by cleanup(), which hiredis calls next.
    if (!ok || ended_)
        return;
    connectDeadline_.reset();
    postToStrand([self = shared_from_this()] {
        // Called through a copy, because the handler may close the connection, which clears
        // events_ while it is still running.
        if (auto connected = self->events_.connected)
            connected();
    });
}

// An error reply is passed on whole along with the code, so the handler can read its text, such as
// "NOSCRIPT".
void RedisConnection::onReply(std::uint64_t id, RedisReply reply) {
    const bool error = reply.type == RedisReply::Type::error;
    settle(id, error ? std::error_code(RedisError::reply_error) : std::error_code(),
           std::move(reply));
}

void RedisConnection::connectCallback(const redisAsyncContext* context, int status) {
    owner(context)->onConnected(status == REDIS_OK);
}

void RedisConnection::replyCallback(redisAsyncContext* context, void* reply, void* privdata) {
    // No reply: hiredis is freeing the context, and end() has failed the command.
    if (reply != nullptr)
        owner(context)->onReply(idOf(privdata), copyReply(*static_cast<redisReply*>(reply)));
}

void RedisConnection::addRead(void* self) {
    auto* c = static_cast<RedisConnection*>(self);
    c->wantRead_ = true;
    c->armRead();
}

// Leaves a pending wait in place; its completion sees the flag cleared and stops without calling
// hiredis.
void RedisConnection::delRead(void* self) {
    static_cast<RedisConnection*>(self)->wantRead_ = false;
}

void RedisConnection::addWrite(void* self) {
    auto* c = static_cast<RedisConnection*>(self);
    c->wantWrite_ = true;
    c->armWrite();
}

void RedisConnection::delWrite(void* self) {
    static_cast<RedisConnection*>(self)->wantWrite_ = false;
}

void RedisConnection::cleanup(void* self) {
    static_cast<RedisConnection*>(self)->contextGone();
}

} // namespace relay::cluster
