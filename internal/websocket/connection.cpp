#include "websocket/connection.hpp"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <future>
#include <openssl/ssl.h>

namespace websocket {

namespace asio = boost::asio;

namespace {
// Socket reads go to a small buffer while the connection is idle, a large one
// only while data streams in: thousands of idle connections hold next to
// nothing. One read gives at most one TLS record, so more than that is waste.
constexpr std::size_t kIdleReadChunk = 1024;
constexpr std::size_t kBusyReadChunk = 16 * 1024 + 256;

// Whether encoded bytes are our close frame (FIN and the close opcode).
bool isCloseFrame(const std::string& bytes) {
    return !bytes.empty() &&
           static_cast<std::uint8_t>(bytes[0]) == (0x80 | static_cast<std::uint8_t>(Opcode::close));
}
} // namespace

std::shared_ptr<Connection> Connection::create(TlsStream stream, Options options,
                                               std::string buffered) {
    return std::make_shared<Connection>(std::move(stream), options, std::move(buffered), Token{});
}

std::string Connection::upgradeAnswerHeader(std::string_view name) const {
    std::string joined;
    for (const auto& [field, value] : upgradeAnswer_) {
        if (!boost::beast::iequals(field, name))
            continue;
        if (!joined.empty())
            joined += ", ";
        joined += value;
    }
    return joined;
}

Connection::Connection(TlsStream stream, Options options, std::string buffered, Token)
    : stream_(std::move(stream)), strand_(asio::make_strand(stream_.get_executor())),
      options_(options),
      decoder_(options.role == Role::client ? Role::server : Role::client, options.maxMessageSize),
      controlTimer_(strand_) {
    if (!buffered.empty()) {
        chunkSize_ = buffered.size();
        chunk_ = std::make_unique_for_overwrite<char[]>(chunkSize_);
        std::copy(buffered.begin(), buffered.end(), chunk_.get());
        chunkEnd_ = chunkSize_;
    }
    if (options_.role == Role::client)
        masks_ = randomMaskKey;
}

Connection::~Connection() = default;

// ---- reading ---------------------------------------------------------------

void Connection::asyncRead(ReadHandler handler) {
    asio::post(strand_, [self = shared_from_this(), h = std::move(handler)]() mutable {
        self->startRead(std::move(h));
    });
}

void Connection::startRead(ReadHandler handler) {
    if (readHandler_) {
        ReadResult busy;
        busy.error = std::make_error_code(std::errc::operation_in_progress);
        handler(std::move(busy));
        return;
    }
    if (readError_) {
        handler(failedRead_);
        return;
    }
    readHandler_ = std::move(handler);
    processBuffered();
}

void Connection::processBuffered() {
    for (;;) {
        std::string_view input(chunk_.get() + chunkBegin_, chunkEnd_ - chunkBegin_);
        Event event = decoder_.next(input);
        chunkBegin_ = chunkEnd_ - input.size();
        switch (event.kind) {
        case Event::Kind::needMore: // every byte read is taken
            switch (readBuffered()) {
            case Buffered::read:
                continue;
            case Buffered::failed:
                return;
            case Buffered::none:
                readMore();
                return;
            }
            return;
        case Event::Kind::message: {
            ReadResult result;
            result.type = static_cast<int>(event.messageType);
            result.payload = std::move(event.payload);
            deliverRead(std::move(result));
            return;
        }
        case Event::Kind::ping:
            if (!writeError_)
                answerPing(event.payload);
            continue;
        case Event::Kind::pong:
            continue;
        case Event::Kind::close: {
            // Echo the peer's code; a server then ends TCP, a client once its
            // echo is out (see onWrite). When we cannot echo, because our own
            // close frame went first or writing failed, the handshake is over now.
            const bool canEcho = !writeError_ && !socketClosed_;
            sendClose(closePayload(event.code), make_error_code(Error::closed),
                      options_.role == Role::server);
            failedRead_ = ReadResult{};
            failedRead_.closeCode = event.code;
            failRead(make_error_code(Error::closed));
            if (!canEcho && options_.role == Role::client)
                asyncClose();
            return;
        }
        case Event::Kind::error: {
            const auto error = event.code == close_code::too_big
                                   ? make_error_code(Error::message_too_big)
                                   : make_error_code(Error::protocol_violation);
            sendClose(closePayload(event.code), error, true);
            failRead(error);
            return;
        }
        }
    }
}

void Connection::prepareChunk() {
    // Between messages the connection may stay idle for long: back to a small buffer.
    std::size_t size = kIdleReadChunk;
    if (lastReadFilled_)
        size = std::max(chunkSize_, kBusyReadChunk);
    else if (decoder_.inMessage())
        size = std::max(chunkSize_, kIdleReadChunk);
    if (!chunk_ || size != chunkSize_) {
        chunkSize_ = size;
        chunk_ = std::make_unique_for_overwrite<char[]>(chunkSize_);
    }
    chunkBegin_ = chunkEnd_ = 0;
}

void Connection::tookRead(std::size_t n) {
    chunkBegin_ = 0;
    chunkEnd_ = n;
    lastReadFilled_ = n == chunkSize_;
}

Connection::Buffered Connection::readBuffered() {
    // Records OpenSSL took off the socket with an earlier read are decrypted here and
    // now: an asynchronous read would cost a trip through the executor's queue (and a
    // look at the reactor) for each one.
    if (reading_ || socketClosed_ || !stream_.hasPending())
        return Buffered::none;
    prepareChunk();
    const auto attempt = stream_.tryRead(chunk_.get(), chunkSize_);
    if (attempt.want != TlsStream::Attempt::Want::nothing)
        return Buffered::none; // part of a record: the rest comes from the socket
    tookRead(attempt.bytes);
    if (attempt.error) {
        failRead(attempt.error);
        return Buffered::failed;
    }
    return Buffered::read;
}

void Connection::readMore() {
    if (reading_)
        return;
    if (socketClosed_) {
        failRead(make_error_code(Error::connection_closed));
        return;
    }
    reading_ = true;
    prepareChunk();
    stream_.async_read_some(
        asio::buffer(chunk_.get(), chunkSize_),
        asio::bind_executor(strand_,
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        std::size_t n) { self->onRead(ec, n); }));
}

void Connection::onRead(std::error_code ec, std::size_t n) {
    reading_ = false;
    tookRead(n);
    if (ec) {
        failRead(ec);
        return;
    }
    if (readHandler_)
        processBuffered();
}

void Connection::deliverRead(ReadResult result) {
    auto handler = std::move(readHandler_);
    readHandler_ = nullptr;
    if (handler)
        handler(std::move(result));
}

void Connection::failRead(std::error_code error) {
    ReadResult result;
    result.error = error;
    result.closeCode = failedRead_.closeCode;
    if (decoder_.inMessage()) {
        result.type = static_cast<int>(decoder_.partialType());
        result.payload = decoder_.partialPayload();
    }
    // Later reads report the same error, but not the bytes again.
    readError_ = error;
    failedRead_ = ReadResult{};
    failedRead_.error = error;
    failedRead_.closeCode = result.closeCode;
    deliverRead(std::move(result));
}

// ---- writing ---------------------------------------------------------------

void Connection::asyncWrite(Opcode opcode, std::string_view payload, WriteHandler handler) {
    // Framing and masking happen on the caller's thread, off the I/O strand.
    Pending p;
    appendMessage(p.bytes, opcode, payload, options_.maxFramePayload, masks_);
    p.handler = std::move(handler);
    asio::post(strand_, [self = shared_from_this(), p = std::move(p)]() mutable {
        self->enqueue(std::move(p));
    });
}

void Connection::asyncWriteControl(Opcode opcode, std::string payload, WriteHandler handler) {
    Pending p;
    p.control = true;
    if (payload.size() > kMaxControlPayload)
        payload.resize(kMaxControlPayload);
    if (masks_) {
        const MaskKey key = masks_();
        appendFrame(p.bytes, opcode, true, payload, &key);
    } else {
        appendFrame(p.bytes, opcode, true, payload);
    }
    p.handler = std::move(handler);
    asio::post(strand_, [self = shared_from_this(), p = std::move(p)]() mutable {
        self->enqueue(std::move(p));
    });
}

void Connection::answerPing(std::string_view payload) {
    // RFC 6455 (5.5.3) lets us answer only the most recent ping: a pong still
    // waiting takes the new payload instead of another pong joining the queue.
    Pending p;
    p.control = true;
    p.pong = true;
    if (masks_) {
        const MaskKey key = masks_();
        appendFrame(p.bytes, Opcode::pong, true, payload, &key);
    } else {
        appendFrame(p.bytes, Opcode::pong, true, payload);
    }
    // Control frames stand at the front of the queue.
    for (auto it = queue_.begin(); it != queue_.end() && it->control; ++it) {
        if (it->pong) {
            it->bytes = std::move(p.bytes);
            return;
        }
    }
    enqueue(std::move(p));
}

void Connection::enqueue(Pending p) {
    if (writeError_ || socketClosed_) {
        if (p.handler)
            p.handler(writeError_ ? writeError_ : make_error_code(Error::connection_closed));
        return;
    }
    if (p.control && isCloseFrame(p.bytes)) {
        // Nothing may follow our close frame (RFC 6455, 5.5.1): waiting
        // messages fail now, later ones when they come.
        failWrites(make_error_code(Error::connection_closed));
        queue_.push_back(std::move(p));
    } else if (p.control) {
        // Control frames may stand between messages, never inside one: they go
        // ahead of every waiting message but after the one being written.
        auto it = queue_.begin();
        while (it != queue_.end() && it->control)
            ++it;
        if (p.pong)
            ++queuedPongs_;
        queue_.insert(it, std::move(p));
    } else {
        queue_.push_back(std::move(p));
    }
    writeNext();
}

void Connection::writeNext() {
    while (!writing_ && !queue_.empty() && !socketClosed_) {
        writing_ = true;
        inFlight_ = std::move(queue_.front());
        queue_.pop_front();
        if (inFlight_.pong)
            --queuedPongs_;
        // What the socket takes of a message at once goes now; only the rest waits
        // for it (and only then through the executor's queue). Control frames keep
        // to the queue: the closing handshake's steps follow the reader's.
        boost::system::error_code ec;
        const std::size_t now =
            inFlight_.control ? 0 : stream_.writeNow(asio::buffer(inFlight_.bytes), ec);
        if (ec || now == inFlight_.bytes.size()) {
            if (!completeWrite(ec))
                return;
            continue;
        }
        if (inFlight_.control) {
            controlTimer_.expires_after(options_.controlWriteLimit);
            controlTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
                if (!ec && self->writing_ && self->inFlight_.control)
                    self->closeSocket(); // the peer does not take even a control frame
            });
        }
        asio::async_write(
            stream_, asio::buffer(inFlight_.bytes.data() + now, inFlight_.bytes.size() - now),
            asio::bind_executor(strand_,
                                [self = shared_from_this()](boost::system::error_code ec,
                                                            std::size_t) { self->onWrite(ec); }));
        return;
    }
}

bool Connection::completeWrite(std::error_code ec) {
    writing_ = false;
    Pending done = std::move(inFlight_);
    inFlight_ = Pending{};
    if (done.control)
        controlTimer_.cancel();
    if (ec) {
        if (socketClosed_ && closing_)
            ec = make_error_code(Error::connection_closed);
        failWrites(ec);
    }
    if (done.handler)
        done.handler(ec ? writeError_ : std::error_code{});
    // Only the close frame itself ends the socket: a pong that was on its way
    // when the close was queued must not cut the close frame off.
    if (!ec && closeAfterWrite_ && isCloseFrame(done.bytes)) {
        closeSocket();
        return false;
    }
    // A client's echo completes the closing handshake. RFC 6455 (5.5.1) lets
    // the client end TCP then; waiting for the server instead would hold the
    // connection until the server's own close timeout, as nothing reads any more.
    if (!ec && isCloseFrame(done.bytes) && readError_ == Error::closed) {
        asyncClose();
        return false;
    }
    return true;
}

void Connection::onWrite(std::error_code ec) {
    if (completeWrite(ec))
        writeNext();
}

void Connection::failWrites(std::error_code error) {
    if (!writeError_)
        writeError_ = error;
    auto waiting = std::move(queue_);
    queue_.clear();
    queuedPongs_ = 0;
    for (auto& p : waiting)
        if (p.handler)
            p.handler(writeError_);
}

void Connection::sendClose(std::string_view payload, std::error_code laterWrites,
                           bool thenCloseSocket) {
    if (writeError_ || socketClosed_) {
        if (thenCloseSocket)
            closeSocket();
        return;
    }
    // Nothing may follow a close frame: messages still waiting fail now.
    failWrites(laterWrites);
    Pending p;
    p.control = true;
    if (masks_) {
        const MaskKey key = masks_();
        appendFrame(p.bytes, Opcode::close, true, payload, &key);
    } else {
        appendFrame(p.bytes, Opcode::close, true, payload);
    }
    queue_.push_back(std::move(p));
    closeAfterWrite_ = thenCloseSocket;
    writeNext();
}

// ---- closing ---------------------------------------------------------------

void Connection::asyncClose(std::function<void()> done) {
    asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
        if (self->socketClosed_ || self->closing_) {
            if (done)
                done();
            return;
        }
        self->closing_ = true;
        self->failWrites(make_error_code(Error::connection_closed));
        boost::system::error_code ignored;
        // Pending reads and writes end now; the TLS shutdown then owns the socket.
        self->stream_.lowest_layer().cancel(ignored);
        // Say close_notify without waiting for the peer's: we are leaving.
        self->stream_.skipPeerShutdown();
        auto timer = std::make_shared<asio::steady_timer>(self->strand_);
        timer->expires_after(self->options_.controlWriteLimit);
        timer->async_wait([self](boost::system::error_code ec) {
            if (!ec)
                self->closeSocket();
        });
        self->stream_.async_shutdown(asio::bind_executor(
            self->strand_, [self, timer, done = std::move(done)](boost::system::error_code) {
                timer->cancel();
                self->closeSocket();
                if (done)
                    done();
            }));
    });
}

void Connection::closeSocket() {
    if (socketClosed_)
        return;
    socketClosed_ = true;
    boost::system::error_code ignored;
    stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
    controlTimer_.cancel();
}

// ---- blocking forms --------------------------------------------------------

ReadResult Connection::read() {
    std::promise<ReadResult> promise;
    auto future = promise.get_future();
    asyncRead([&promise](ReadResult r) { promise.set_value(std::move(r)); });
    return future.get();
}

std::error_code Connection::write(Opcode opcode, std::string_view payload) {
    std::promise<std::error_code> promise;
    auto future = promise.get_future();
    asyncWrite(opcode, payload, [&promise](std::error_code ec) { promise.set_value(ec); });
    return future.get();
}

void Connection::close() {
    std::promise<void> promise;
    auto future = promise.get_future();
    asyncClose([&promise] { promise.set_value(); });
    future.get();
}

} // namespace websocket
