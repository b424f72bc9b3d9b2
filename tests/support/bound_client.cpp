/*
 * Drives a TLS and WebSocket client from a chosen loopback address, turning asynchronous I/O into
 * calls that block up to a limit. The constructor connects and starts a thread that runs io_; the
 * handshakes and get go through await, which posts work to that thread and waits for its outcome.
 * startTls comes first, then get or openWebSocket. openWebSocket moves the stream into
 * connection_, so neither startTls nor get may follow it. From then on readNext feeds inbox_,
 * which next and waitClosed read from the caller's thread.
 */
#include "support/bound_client.hpp"

#include "websocket/frame.hpp"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <stdexcept>

namespace testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

BoundClient::BoundClient(const std::string& source, std::uint16_t port) {
    // Set before the stream is built, because an SSL stream takes its verify mode from the context
    // at creation.
    tls_.set_verify_mode(asio::ssl::verify_none);
    tcp::socket socket(io_);
    socket.open(tcp::v4());
    // Port 0 lets the system pick the port; only the source address is fixed.
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    // Thrown before thread_ starts: unwinding with a joinable thread would terminate the program.
    if (ec)
        throw std::runtime_error("cannot connect from " + source + ": " + ec.message());
    stream_ = std::make_unique<websocket::TlsStream>(std::move(socket), tls_);
    thread_ = std::thread([this] {
        // Keeps run() from returning while no operation is pending between calls.
        auto work = asio::make_work_guard(io_);
        io_.run();
    });
}

BoundClient::~BoundClient() {
    std::promise<void> done;
    asio::post(io_, [this, &done] {
        if (connection_)
            connection_->asyncClose([&done] { done.set_value(); });
        else {
            boost::system::error_code ignored;
            stream_->next_layer().close(ignored);
            done.set_value();
        }
    });
    // A close that never completes costs at most five seconds. The join below comes before `done`
    // leaves scope, so the handlers' reference to it stays valid.
    done.get_future().wait_for(std::chrono::seconds(5));
    io_.stop();
    thread_.join();
}

// Runs `start(finish)` on the I/O thread and waits for finish(bool); past the
// limit the socket is closed and the result is none. What the handlers wrote
// before finish may be read only when there is a result.
template <class Start>
std::optional<bool> BoundClient::await(std::chrono::milliseconds limit, Start start) {
    auto result = std::make_shared<std::promise<bool>>();
    // After a timeout both await and the aborted handler call finish; a second set_value would
    // throw, so only the first call counts.
    auto once = std::make_shared<std::once_flag>();
    auto finish = [result, once](bool ok) {
        std::call_once(*once, [&] { result->set_value(ok); });
    };
    auto future = result->get_future();
    asio::post(io_, [start, finish] { start(finish); });
    if (future.wait_for(limit) == std::future_status::ready)
        return future.get();
    std::promise<void> closed;
    asio::post(io_, [this, &closed] {
        boost::system::error_code ignored;
        stream_->next_layer().close(ignored);
        closed.set_value();
    });
    // Waits for the close to run, since its handler refers to the local `closed`.
    closed.get_future().wait();
    finish(false);
    return std::nullopt;
}

bool BoundClient::startTls(std::chrono::milliseconds limit, std::string* why) {
    auto error = std::make_shared<std::string>();
    auto ok = await(limit, [this, error](auto finish) {
        stream_->async_handshake(asio::ssl::stream_base::client,
                                 [finish, error](const boost::system::error_code& ec) {
                                     *error = ec.message();
                                     finish(!ec);
                                 });
    });
    // On a timeout `error` is not read, because a late handler may still be writing it. On success
    // `why` is left untouched.
    if (why && !ok)
        *why = "timed out";
    else if (why && !*ok)
        *why = *error;
    return ok && *ok;
}

// Returns the status line without its line end, or an empty string on failure or timeout. The
// request and buffers are shared with the handlers because these can outlive a call that timed
// out.
std::string BoundClient::get(const std::string& target, std::chrono::milliseconds limit) {
    auto request =
        std::make_shared<std::string>("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto answer = std::make_shared<asio::streambuf>();
    auto line = std::make_shared<std::string>();
    auto done = await(limit, [this, request, answer, line](auto finish) {
        asio::async_write(
            *stream_, asio::buffer(*request),
            [this, answer, line, finish](const boost::system::error_code& ec, std::size_t) {
                if (ec)
                    return finish(false);
                asio::async_read_until(
                    *stream_, *answer, "\r\n",
                    [answer, line, finish](const boost::system::error_code& e, std::size_t n) {
                        if (e)
                            return finish(false);
                        // n counts through the "\r\n", and the buffer may hold more beyond it: for
                        // "HTTP/1.1 404 Not Found\r\n" n is 24 and 22 characters are kept.
                        std::string text(asio::buffers_begin(answer->data()),
                                         asio::buffers_begin(answer->data()) +
                                             static_cast<std::ptrdiff_t>(n - 2));
                        *line = text;
                        finish(true);
                    });
            });
    });
    return done && *done ? *line : std::string();
}

bool BoundClient::openWebSocket(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto connection = std::make_shared<std::shared_ptr<websocket::Connection>>();
    // The handshake gets the deadline itself and await a second more, so a limit of 10 s gives 10
    // and 11. Once moved from, stream_ no longer holds the socket that await would close.
    auto ok = await(limit + std::chrono::seconds(1), [this, deadline, connection](auto finish) {
        websocket::Connection::Options options;
        options.role = websocket::Role::client;
        websocket::asyncHandshakeClient(
            std::move(*stream_), "localhost", "/ws", options, deadline,
            [connection, finish](const websocket::Failure& failure,
                                 std::shared_ptr<websocket::Connection> c) {
                *connection = std::move(c);
                finish(!failure && *connection);
            });
    });
    if (!ok || !*ok)
        return false;
    connection_ = *connection;
    // Reading starts only after connection_ is set, as readNext uses it on the I/O thread.
    asio::post(io_, [this] { readNext(); });
    return true;
}

void BoundClient::readNext() {
    connection_->asyncRead([this](websocket::ReadResult r) {
        if (r.error) {
            // An error ends the loop: no further read is posted.
            inbox_.close();
            return;
        }
        inbox_.add(std::move(r.payload));
        asio::post(io_, [this] { readNext(); });
    });
}

// Before openWebSocket has succeeded the message is silently dropped. Write errors are ignored
// too.
void BoundClient::send(const std::string& message) {
    if (connection_)
        connection_->asyncWrite(websocket::Opcode::text, message, [](std::error_code) {});
}

std::optional<std::string> BoundClient::next(std::chrono::milliseconds limit) {
    return inbox_.next(limit);
}

bool BoundClient::waitClosed(std::chrono::milliseconds limit) {
    return inbox_.waitClosed(limit);
}

} // namespace testsupport
