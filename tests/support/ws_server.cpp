/*
 * Runs a loopback TLS listener on its own thread and hands finished connections to the test
 * thread. The io thread accepts, does the TLS handshake and, unless the mode is raw, the WebSocket
 * handshake, then queues the result and signals ready_. The test thread takes results from the
 * front of the queues, oldest first. mutex_ guards both queues and the accept count, the state
 * that the two threads share. A connection that fails a handshake is counted but not queued.
 */
#include "support/ws_server.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>

namespace testsupport {

namespace asio = boost::asio;

WsServer::WsServer(const DevCerts& certs, Mode mode,
                   websocket::Connection::HeaderList answerHeaders)
    : mode_(mode), answerHeaders_(std::move(answerHeaders)), ssl_(certs.serverContext()),
      acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // The first accept must be pending before the thread starts: run() returns at once when the
    // io_context has no work, and nothing would be served.
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

WsServer::~WsServer() {
    // Pending handlers hold this, so the thread has to end before the members go. A stream taken
    // from nextRaw must be dropped before the server, because its socket refers to io_.
    io_.stop();
    thread_.join();
}

int WsServer::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

void WsServer::accept() {
    // Each socket gets a strand of its own, so its handlers do not overlap even if a second thread
    // runs io_. A failed accept, unlike a failed handshake, ends the chain.
    acceptor_.async_accept(asio::make_strand(io_), [this](boost::system::error_code ec,
                                                          asio::ip::tcp::socket socket) {
        if (ec)
            return;
        {
            std::lock_guard lock(mutex_);
            ++accepted_;
        }
        // The handler's copy of the pointer keeps the stream alive until the handshake ends.
        auto stream = std::make_shared<websocket::TlsStream>(std::move(socket), ssl_);
        stream->async_handshake(asio::ssl::stream_base::server,
                                [this, stream](boost::system::error_code e) {
                                    if (e)
                                        return;
                                    if (mode_ == Mode::raw) {
                                        std::lock_guard lock(mutex_);
                                        raws_.push_back(stream);
                                        ready_.notify_all();
                                        return;
                                    }
                                    websocket::Connection::Options options;
                                    options.role = websocket::Role::server;
                                    options.maxFramePayload = 0;
                                    websocket::asyncHandshakeServer(
                                        std::move(*stream), options,
                                        std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                        [this](const websocket::Failure& failure,
                                               std::shared_ptr<websocket::Connection> conn) {
                                            if (failure)
                                                return;
                                            std::lock_guard lock(mutex_);
                                            connections_.push_back(std::move(conn));
                                            ready_.notify_all();
                                        },
                                        answerHeaders_);
                                });
        // Listens again without waiting for the handshake just begun, so a stalled client does not
        // hold up the next.
        accept();
    });
}

std::shared_ptr<websocket::Connection> WsServer::nextConnection(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so a connection queued before this call is
    // returned at once; null means the wait ran out.
    if (!ready_.wait_for(lock, wait, [this] { return !connections_.empty(); }))
        return nullptr;
    auto conn = connections_.front();
    connections_.pop_front();
    return conn;
}

std::shared_ptr<websocket::TlsStream> WsServer::nextRaw(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [this] { return !raws_.empty(); }))
        return nullptr;
    auto s = raws_.front();
    raws_.pop_front();
    return s;
}

std::optional<RawFrame> readRawFrame(websocket::TlsStream& stream) {
    boost::system::error_code ec;
    unsigned char head[2];
    asio::read(stream, asio::buffer(head), ec);
    if (ec)
        return std::nullopt;
    RawFrame f;
    f.fin = head[0] & 0x80;
    f.opcode = head[0] & 0x0F;
    f.masked = head[1] & 0x80;
    std::uint64_t len = head[1] & 0x7F;
    // Lengths up to 125 sit in the header byte itself; 126 announces two more bytes and 127 eight,
    // high byte first. For example 126, 0x01, 0x00 means 256.
    if (len >= 126) {
        unsigned char ext[8];
        const std::size_t n = len == 126 ? 2 : 8;
        asio::read(stream, asio::buffer(ext, n), ec);
        if (ec)
            return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i)
            len = (len << 8) | ext[i];
    }
    unsigned char mask[4] = {};
    if (f.masked) {
        asio::read(stream, asio::buffer(mask), ec);
        if (ec)
            return std::nullopt;
    }
    f.payload.resize(len);
    asio::read(stream, asio::buffer(f.payload), ec);
    if (ec)
        return std::nullopt;
    if (f.masked)
        for (std::size_t i = 0; i < f.payload.size(); ++i)
            f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i & 3]);
    return f;
}

} // namespace testsupport
