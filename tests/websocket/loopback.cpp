/*
 * Gives tests both ends of a TLS WebSocket connection on 127.0.0.1. openClient and Listener work
 * on an io_context run by background threads and deliver each outcome through a future, while the
 * read and write helpers turn callbacks into waits with a time limit. RawServer has its own
 * io_context instead and runs it on the calling thread, one operation at a time, so a test decides
 * exactly which bytes are sent and when. Its calls build on each other: the TLS accept comes
 * first, then the request and the answer, then raw bytes or frames.
 */
#include "loopback.hpp"

#include "websocket/handshake.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>
#include <sstream>

namespace wstest {

namespace ssl = asio::ssl;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using websocket::Connection;

// The work guard keeps run() from returning while there is nothing to do; without it the threads
// could end before the first operation is started.
IoThreads::IoThreads(int threads) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
    // Dropping the guard alone would leave the threads waiting for operations still pending, so
    // stop() ends run() regardless. The joins must finish before io_ is destroyed, as the threads
    // are running it.
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        t.join();
}

ssl::context clientContext(const std::filesystem::path& caFile) {
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(caFile.string());
    // With verify_peer the handshake fails unless the server's certificate chain leads to the CA
    // loaded above.
    tls.set_verify_mode(ssl::verify_peer);
    return tls;
}

// Runs three steps in a row: TCP connect, TLS handshake, WebSocket handshake. The promise is set
// once, either by the first step that fails or by the last one.
std::future<Opened> openClient(asio::io_context& io, ssl::context& tls, unsigned short port,
                               Connection::Options options,
                               std::chrono::milliseconds handshakeLimit) {
    struct State {
        State(asio::io_context& io, ssl::context& tls) : stream(tcp::socket(io), tls) {}
        websocket::TlsStream stream;
        std::promise<Opened> promise;
    };
    // The handlers run after this function has returned, so each holds a share of the state, which
    // keeps the stream and the promise alive until the chain ends.
    auto state = std::make_shared<State>(io, tls);
    auto future = state->promise.get_future();
    // The deadline is fixed before the connect, so time spent on TCP and TLS is taken from what
    // the WebSocket handshake has left.
    const auto deadline = std::chrono::steady_clock::now() + handshakeLimit;
    const auto fail = [state](std::error_code ec) { state->promise.set_value({ec, nullptr}); };

    // The socket connects to a numeric address, so the name has to be given separately: first the
    // one announced to the server, then the one the certificate must match. Both must be set
    // before the TLS handshake starts.
    SSL_set_tlsext_host_name(state->stream.native_handle(), "localhost");
    SSL_set1_host(state->stream.native_handle(), "localhost");
    state->stream.lowest_layer().async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
        [state, fail, options, deadline, port](boost::system::error_code ec) {
            if (ec)
                return fail(ec);
            state->stream.async_handshake(ssl::stream_base::client, [state, fail, options, deadline,
                                                                     port](boost::system::error_code
                                                                               ec) {
                if (ec)
                    return fail(ec);
                // The stream is moved out here, so from this point the state serves only to keep
                // the promise.
                websocket::asyncHandshakeClient(
                    std::move(state->stream), "localhost:" + std::to_string(port), "/ws", options,
                    deadline,
                    [state](const websocket::Failure& failure, std::shared_ptr<Connection> c) {
                        state->promise.set_value({failure.code, std::move(c), failure.message()});
                    });
            });
        });
    return future;
}

Listener::Listener(asio::io_context& io, const testsupport::DevCerts& certs,
                   Connection::Options options)
    : tls_(certs.serverContext()),
      acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), options_(options) {
    // Binding to port 0 lets the system choose a free port, so the real number can only be read
    // back afterwards. The acceptor is already listening, and a client may connect before
    // acceptOne is called.
    port_ = acceptor_.local_endpoint().port();
}

// Takes a single connection per call. The handlers use tls_ and options_ through this, so the
// Listener must outlive the operation.
std::future<Opened> Listener::acceptOne() {
    auto promise = std::make_shared<std::promise<Opened>>();
    auto future = promise->get_future();
    acceptor_.async_accept([this, promise](boost::system::error_code ec, tcp::socket socket) {
        if (ec)
            return promise->set_value({ec, nullptr});
        // The stream must stay in place while the handshake runs on it, so it lives on the heap
        // and the handler holds it.
        auto stream = std::make_shared<websocket::TlsStream>(std::move(socket), tls_);
        stream->async_handshake(
            ssl::stream_base::server, [this, promise, stream](boost::system::error_code ec) {
                if (ec)
                    return promise->set_value({ec, nullptr});
                // Here the time limit starts only after TLS is done, unlike in openClient, where
                // it covers the earlier steps too.
                websocket::asyncHandshakeServer(
                    std::move(*stream), options_, std::chrono::steady_clock::now() + kPatience,
                    [promise](const websocket::Failure& failure, std::shared_ptr<Connection> c) {
                        promise->set_value({failure.code, std::move(c), failure.message()});
                    });
            });
    });
    return future;
}

std::future<websocket::ReadResult> readLater(Connection& c) {
    // The callback shares the promise, so a result that comes after the caller has stopped waiting
    // still has a valid place to go.
    auto promise = std::make_shared<std::promise<websocket::ReadResult>>();
    auto future = promise->get_future();
    c.asyncRead([promise](websocket::ReadResult r) { promise->set_value(std::move(r)); });
    return future;
}

// An empty result means that nothing completed in time; a failed read is a result with its error
// set. After a timeout the read is still pending and takes the next message, which a later call
// will then not see.
std::optional<websocket::ReadResult> readWithin(Connection& c, std::chrono::seconds limit) {
    auto future = readLater(c);
    return waitFor(future, limit);
}

namespace {
// Two levels of outcome: empty when the handler was not called in time, otherwise the error code
// it was given, which is zero on success.
std::optional<std::error_code>
writeWith(std::chrono::seconds limit, const std::function<void(Connection::WriteHandler)>& start) {
    auto promise = std::make_shared<std::promise<std::error_code>>();
    auto future = promise->get_future();
    start([promise](std::error_code ec) { promise->set_value(ec); });
    return waitFor(future, limit);
}
} // namespace

std::optional<std::error_code> writeWithin(Connection& c, websocket::Opcode opcode,
                                           std::string payload, std::chrono::seconds limit) {
    // Capturing by reference and moving the payload is sound because writeWith calls this function
    // once, before it returns.
    return writeWith(limit, [&](Connection::WriteHandler h) {
        c.asyncWrite(opcode, std::move(payload), std::move(h));
    });
}

std::optional<std::error_code> writeControlWithin(Connection& c, websocket::Opcode opcode,
                                                  std::string payload, std::chrono::seconds limit) {
    return writeWith(limit, [&](Connection::WriteHandler h) {
        c.asyncWriteControl(opcode, std::move(payload), std::move(h));
    });
}

// ---- RawServer -----------------------------------------------------------------

RawServer::RawServer(const testsupport::DevCerts& certs)
    : tls_(certs.serverContext()),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
}

RawServer::~RawServer() = default;

// Accepted sockets take their buffer size from the acceptor, so this has to be called before the
// client connects.
void RawServer::limitReceiveBuffer(int bytes) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(bytes));
}

// Makes one asynchronous operation synchronous: start launches it with a completion callback, and
// io_ runs here until the callback has stored its result or kPatience is over.
std::error_code
RawServer::run(const std::function<void(std::function<void(std::error_code)>)>& start) {
    std::optional<std::error_code> result;
    // The previous call left io_ stopped when it ran out of work, and without a restart run_for
    // would return at once.
    io_.restart();
    start([&result](std::error_code ec) { result = ec; });
    io_.run_for(kPatience);
    if (!result) {
        // Abandon the connection; the aborted operation still completes here.
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        if (stream_)
            stream_->lowest_layer().close(ignored);
        io_.restart();
        // The operation may refer to the caller's locals, such as the chunk in readSome, and to
        // result here. Running io_ until it is empty makes sure no handler touches them after they
        // are gone.
        io_.run();
        return std::make_error_code(std::errc::timed_out);
    }
    return *result;
}

// Must succeed before any method that reads or sends, since those dereference stream_ without a
// check.
std::error_code RawServer::acceptTls() {
    return run([this](auto done) {
        acceptor_.async_accept([this, done](boost::system::error_code ec, tcp::socket socket) {
            if (ec)
                return done(ec);
            stream_.emplace(std::move(socket), tls_);
            stream_->async_handshake(ssl::stream_base::server,
                                     [done](boost::system::error_code ec) { done(ec); });
        });
    });
}

std::error_code RawServer::readRequest(Request& request) {
    return run([&](auto done) {
        // Bytes that arrive beyond the request stay in httpBuffer_, where readSome does not look.
        // A client that waits for the answer before it sends frames leaves none there.
        beast::http::async_read(*stream_, httpBuffer_, request,
                                [done](boost::system::error_code ec, std::size_t) { done(ec); });
    });
}

std::error_code RawServer::answer(const Request& request, std::string_view extra) {
    std::ostringstream text;
    text << websocket::makeUpgradeResponse(request.base());
    // Answer and extra bytes go out in one write, so the client may find frames directly behind
    // the headers in the same read.
    return send(text.str() + std::string(extra));
}

// Success means that an answer was sent, not that it was a 101: a request that makeUpgradeResponse
// refuses is answered as well.
std::error_code RawServer::upgrade() {
    if (auto ec = acceptTls())
        return ec;
    Request request;
    if (auto ec = readRequest(request))
        return ec;
    return answer(request);
}

// The buffer only points at the caller's bytes. That is enough, because run does not return before
// the write has ended.
std::error_code RawServer::send(std::string_view bytes) {
    return run([&](auto done) {
        asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()),
                          [done](boost::system::error_code ec, std::size_t) { done(ec); });
    });
}

std::error_code RawServer::readSome() {
    std::string chunk(64 * 1024, '\0');
    std::size_t got = 0;
    auto ec = run([&](auto done) {
        stream_->async_read_some(asio::buffer(chunk),
                                 [&got, done](boost::system::error_code ec, std::size_t n) {
                                     got = n;
                                     done(ec);
                                 });
    });
    // Appends whatever was received, even when the read ended in an error; got stays 0 if nothing
    // came.
    inbox_.append(chunk.data(), got);
    return ec;
}

std::optional<WireFrame> RawServer::readFrame() {
    for (;;) {
        // The view is taken anew in each round, because readSome appends to inbox_ and may move
        // its storage.
        const std::string_view unread = std::string_view(inbox_).substr(inboxRead_);
        if (const auto size = frameSize(unread)) {
            WireFrame frame = parseFrame(unread.substr(0, *size));
            // Parsed bytes are only skipped at first. With three frames of 10 bytes in the inbox,
            // inboxRead_ goes 10, 20, 30, and the last step matches the inbox size and clears it
            // in one go.
            inboxRead_ += *size;
            // Frames by the ten thousand stay cheap: bytes go in bulk.
            if (inboxRead_ >= 64 * 1024 || inboxRead_ == inbox_.size()) {
                inbox_.erase(0, inboxRead_);
                inboxRead_ = 0;
            }
            return frame;
        }
        // Any error ends the wait, a timeout as much as a closed connection. The bytes of an
        // unfinished frame stay in inbox_, where readToEnd can still return them.
        if (readSome())
            return std::nullopt;
    }
}

std::string RawServer::readToEnd(std::error_code& end) {
    // The end of the stream also arrives as an error code, so the loop does end, and end tells the
    // caller whether the peer closed or the time ran out.
    while (!(end = readSome())) {
    }
    // Bytes already returned as frames are dropped, so the result is only what was not yet parsed.
    // Both members are left empty.
    inbox_.erase(0, std::exchange(inboxRead_, 0));
    return std::exchange(inbox_, {});
}

} // namespace wstest
