// A connection to a relay on 127.0.0.1 from a chosen loopback source address
// (127.0.0.N), for tests and benchmarks that need many client addresses: a
// bare TCP connection that never starts TLS, a TLS connection that sends one
// HTTP request, or a WebSocket whose messages a reader thread collects.
#pragma once

#include "support/message_inbox.hpp"
#include "websocket/connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace testsupport {

class BoundClient {
public:
    // Connects TCP from `source` to 127.0.0.1:`port`; throws when that fails.
    BoundClient(const std::string& source, std::uint16_t port);
    ~BoundClient();
    BoundClient(const BoundClient&) = delete;
    BoundClient& operator=(const BoundClient&) = delete;

    // The TLS handshake; false (with `why`) when it failed or took longer than
    // `limit`.
    bool startTls(std::chrono::milliseconds limit, std::string* why = nullptr);
    // After startTls: sends a GET of `target` and gives the response's status
    // line ("HTTP/1.1 200 OK"), empty when none came within `limit`. The
    // connection stays open.
    std::string get(const std::string& target, std::chrono::milliseconds limit);
    // After startTls: opens the WebSocket on /ws; false when refused.
    bool openWebSocket(std::chrono::milliseconds limit);

    void send(const std::string& message);
    // The next message, or none when the limit ran out or the connection ended.
    std::optional<std::string> next(std::chrono::milliseconds limit);
    // Waits until the WebSocket has ended.
    bool waitClosed(std::chrono::milliseconds limit);

private:
    template <class Start> std::optional<bool> await(std::chrono::milliseconds limit, Start start);
    void readNext();

    boost::asio::io_context io_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
    std::unique_ptr<websocket::TlsStream> stream_;
    std::shared_ptr<websocket::Connection> connection_;
    std::thread thread_;

    MessageInbox inbox_;
};

} // namespace testsupport
