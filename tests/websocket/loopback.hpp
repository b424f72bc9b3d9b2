// Real TLS connections on 127.0.0.1 for the connection tests: our side (client
// or server Connection on a background io_context) and a raw peer that the
// test drives byte by byte from its own thread. Every wait is bounded, so a
// fault shows as a failed expectation rather than a hung test.
#pragma once

#include "support/dev_certs.hpp"
#include "websocket/connection.hpp"
#include "wire.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace wstest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Long enough for a loaded 2-core machine under a sanitizer; a pass never waits it out.
inline constexpr std::chrono::seconds kPatience{60};

// An io_context run by a few threads for as long as the object lives.
class IoThreads {
public:
    explicit IoThreads(int threads = 1);
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

struct Opened {
    std::error_code error;
    std::shared_ptr<websocket::Connection> connection;
    std::string reason = {}; // the handshake failure's message
};

// A client context that trusts exactly the CA in `caFile`.
asio::ssl::context clientContext(const std::filesystem::path& caFile);

// Our client: TCP to 127.0.0.1:`port`, TLS verifying "localhost", then the
// upgrade of "/ws", all of it due by `handshakeLimit` from now.
std::future<Opened> openClient(asio::io_context& io, asio::ssl::context& tls, unsigned short port,
                               websocket::Connection::Options options = {},
                               std::chrono::milliseconds handshakeLimit = kPatience);

// Our server: accepts TLS connections on a free loopback port and upgrades them.
class Listener {
public:
    Listener(asio::io_context& io, const testsupport::DevCerts& certs,
             websocket::Connection::Options options);
    unsigned short port() const { return port_; }
    // The next connection's upgrade, answered by asyncHandshakeServer.
    std::future<Opened> acceptOne();

private:
    asio::ssl::context tls_;
    asio::ip::tcp::acceptor acceptor_;
    websocket::Connection::Options options_;
    unsigned short port_ = 0;
};

// Waits for a future; nullopt when it is not ready in time.
template <class T>
std::optional<T> waitFor(std::future<T>& future, std::chrono::seconds limit = kPatience) {
    if (future.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

// One read or one write with a bounded wait.
std::optional<websocket::ReadResult> readWithin(websocket::Connection& c,
                                                std::chrono::seconds limit = kPatience);
std::future<websocket::ReadResult> readLater(websocket::Connection& c);
std::optional<std::error_code> writeWithin(websocket::Connection& c, websocket::Opcode opcode,
                                           std::string payload,
                                           std::chrono::seconds limit = kPatience);
std::optional<std::error_code> writeControlWithin(websocket::Connection& c,
                                                  websocket::Opcode opcode, std::string payload,
                                                  std::chrono::seconds limit = kPatience);

// The server end of one connection, driven synchronously by the test thread
// on an io_context of its own. Each call gives up after kPatience.
class RawServer {
public:
    using Request = boost::beast::http::request<boost::beast::http::empty_body>;

    explicit RawServer(const testsupport::DevCerts& certs);
    ~RawServer();
    unsigned short port() const { return port_; }
    // Connections accepted from now on take in at most about `bytes` at a
    // time: a peer's writes back up soon when the test does not read.
    void limitReceiveBuffer(int bytes);

    // TCP accept and the TLS handshake.
    std::error_code acceptTls();
    std::error_code readRequest(Request& request);
    // Writes the answer of our own server code (101 for a valid request) and
    // then `extra` in the same write.
    std::error_code answer(const Request& request, std::string_view extra = {});
    // acceptTls, readRequest and a 101 answer.
    std::error_code upgrade();

    std::error_code send(std::string_view bytes);
    // The next whole frame from the client.
    std::optional<WireFrame> readFrame();
    // Reads until the connection ends; gives what arrived before the end.
    std::string readToEnd(std::error_code& end);

private:
    std::error_code run(const std::function<void(std::function<void(std::error_code)>)>& start);
    std::error_code readSome();

    asio::io_context io_;
    asio::ssl::context tls_;
    asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::optional<websocket::TlsStream> stream_;
    boost::beast::flat_buffer httpBuffer_;
    std::string inbox_;
    std::size_t inboxRead_ = 0; // bytes at the front of inbox_ already taken
};

} // namespace wstest
