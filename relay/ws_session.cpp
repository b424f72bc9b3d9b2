#include "relay/ws_session.hpp"

#include "relay/hub_lock.hpp"
#include "relay/log.hpp"
#include "relay/messages.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cassert>

namespace relay {

namespace {

// Outgoing messages waiting for the network. Past the first, reading stops until
// the client takes them; past the second, the client is not reading at all and
// is dropped rather than buffered without end.
constexpr std::size_t kPauseQueue = 64;
constexpr std::size_t kDropQueue = 256;

// What the disconnect line says of a failed read: an ordinary end in the
// error's own words, a fault of the client's or of the connection as one.
std::string readEndReason(const std::error_code& ec) {
    if (isOrdinaryEnd(ec))
        return ec.message();
    if (ec == websocket::Error::message_too_big)
        return "message over the size limit";
    if (ec == websocket::Error::protocol_violation)
        return "WebSocket protocol violation";
    return "read failed: " + ec.message();
}

} // namespace

std::shared_ptr<WsSession> WsSession::create(std::shared_ptr<websocket::Connection> connection,
                                             ContextPtr context, ConnectionSlot slot,
                                             std::string address, std::string logName) {
    return std::shared_ptr<WsSession>(new WsSession(std::move(connection), std::move(context),
                                                    std::move(slot), std::move(address),
                                                    std::move(logName)));
}

WsSession::WsSession(std::shared_ptr<websocket::Connection> connection, ContextPtr context,
                     ConnectionSlot slot, std::string address, std::string logName)
    : connection_(std::move(connection)), strand_(connection_->executor()),
      context_(std::move(context)), slot_(std::move(slot)), address_(std::move(address)),
      logName_(std::move(logName)) {}

void WsSession::start() {
    context_->sessions.add(weak_from_this());
    slot_.bind(weak_from_this());
    boost::asio::dispatch(strand_, [self = shared_from_this()] { self->doRead(); });
}

void WsSession::doRead() {
    if (ended_ || reading_ || pausedByTransfer_ || heldByHub_ || queued_ >= kPauseQueue)
        return;
    reading_ = true;
    connection_->asyncRead([self = shared_from_this()](websocket::ReadResult result) {
        boost::asio::dispatch(self->strand_, [self, result = std::move(result)]() mutable {
            self->onRead(std::move(result));
        });
    });
}

void WsSession::onRead(websocket::ReadResult result) {
    reading_ = false;
    if (ended_)
        return;
    if (result.error) {
        end(readEndReason(result.error));
        return;
    }
    if (handle(std::move(result.payload)))
        doRead();
}

bool WsSession::handle(std::string message) {
    using K = Command::Kind;
    auto self = shared_from_this();
    Channels& hub = context_->hub;
    Command c = parseCommand(message, context_->limits.extensions);
    bool ok = true;
    switch (c.kind) {
    case K::createWords:
        ok = hub.create(self, true);
        break;
    case K::createUuid:
        ok = hub.create(self, false);
        break;
    case K::join:
        ok = hub.join(self, c.channelId);
        break;
    case K::close:
        ok = hub.close(self, c.channelId);
        break;
    case K::pin:
        ok = hub.pin(self, c.channelId, c.pin);
        break;
    case K::offer:
        ok = hub.offer(self, c.channelId, c.size, c.mediaType, c.name);
        break;
    case K::accept:
        ok = hub.accept(self, c.channelId);
        break;
    case K::sent:
        ok = hub.sent(self, c.channelId);
        break;
    case K::e2eCommit:
        ok = hub.keyMessage(self, c.channelId, KeyKind::commit, c.value);
        break;
    case K::e2eKey:
        ok = hub.keyMessage(self, c.channelId, KeyKind::key, c.value);
        break;
    case K::resumable:
        ok = hub.resumable(self, c.channelId);
        break;
    case K::resumeRefused:
        ok = hub.resumeRefused(self, c.channelId);
        break;
    case K::block: {
        auto target = hub.block(self, c.channelId, c.blockNumber);
        if (target.refused) {
            ok = false;
            break;
        }
        if (!target.transfer)
            break; // the rest of an upload nobody waits for
        std::size_t offset = static_cast<std::size_t>(c.data.data() - message.data());
        // While paused no read is pending, so this callback is what keeps the
        // session alive until the transfer lets it go on.
        auto resume = [self] {
            boost::asio::post(self->strand_, [self] {
                self->pausedByTransfer_ = false;
                self->doRead();
            });
        };
        auto answer = target.transfer->push(
            c.blockNumber, Transfer::Chunk{std::move(message), offset}, std::move(resume));
        if (answer == Transfer::Push::pause) {
            pausedByTransfer_ = true;
            return false;
        }
        break;
    }
    case K::unknown: {
        metrics().refused(Refusal::message);
        const auto keyWord = keyMessageKeyword(message);
        // A key message's value stays out: only its keyword is logged.
        logFrom(
            address_,
            LogEvent("unknown_message_refused",
                     "refused unknown message from " + logName_ + ": \"" +
                         (keyWord.empty() ? printable(message, 24) : std::string(keyWord)) + "\"",
                     LogLevel::warning)
                .field("client", logName_)
                .clientText("message", keyWord.empty() ? std::string_view(message) : keyWord, 24));
        ok = false;
        break;
    }
    }
    if (!ok)
        refused();
    if (c.kind != K::block) // blocks never change what the connection is in
        noteBusy();
    return !ended_;
}

void WsSession::refused() {
    if (++refusals_ > context_->limits.maxRefusals)
        end("too many refused messages");
}

void WsSession::refusedLater() {
    assert(!HubLock::held() && "a member is called into under a hub's lock");
    boost::asio::dispatch(strand_, [self = shared_from_this()] {
        if (!self->ended_)
            self->refused();
    });
}

void WsSession::deliver(std::string message) {
    // On the session's strand this runs at once and asks the hub whether the
    // connection is busy.
    assert(!HubLock::held() && "a member is called into under a hub's lock");
    boost::asio::dispatch(
        strand_, [self = shared_from_this(), message = std::move(message)]() mutable {
            if (self->ended_)
                return;
            self->noteBusy(); // what the hub tells us follows a change of channel
            if (self->queued_ >= kDropQueue) {
                self->end("not reading its messages");
                return;
            }
            ++self->queued_;
            self->connection_->asyncWrite(
                websocket::Opcode::text, std::move(message), [self](std::error_code ec) {
                    boost::asio::dispatch(self->strand_, [self, ec] { self->onWritten(ec); });
                });
        });
}

void WsSession::onWritten(std::error_code ec) {
    --queued_;
    if (ended_)
        return;
    if (ec) {
        end("write failed: " + ec.message());
        return;
    }
    doRead();
}

// On the strand this takes effect before the message being handled returns, so no
// further message is read.
void WsSession::holdReading() {
    boost::asio::dispatch(strand_, [self = shared_from_this()] {
        if (self->ended_)
            return;
        self->heldByHub_ = true;
        self->keptWhileHeld_ = self;
    });
}

void WsSession::releaseReading() {
    boost::asio::dispatch(strand_, [self = shared_from_this()] {
        self->heldByHub_ = false;
        self->keptWhileHeld_.reset();
        self->doRead();
    });
}

void WsSession::noteBusy() {
    slot_.setBusy(context_->hub.busy(this));
}

void WsSession::evict() {
    boost::asio::dispatch(strand_, [self = shared_from_this()] {
        self->end("evicted: the relay is full and it was idle");
    });
}

void WsSession::stop() {
    boost::asio::dispatch(strand_, [self = shared_from_this()] { self->end("relay stopping"); });
}

void WsSession::end(std::string_view why) {
    if (ended_)
        return;
    ended_ = true;
    logFrom(address_,
            LogEvent("disconnect", "disconnect " + logName_ + " (" + std::string(why) + ")")
                .field("client", logName_)
                .field("reason", why));
    context_->hub.leave(this);
    connection_->asyncClose();
    // Whoever called holds the session too; it may end once they let go.
    auto kept = std::move(keptWhileHeld_);
}

} // namespace relay
