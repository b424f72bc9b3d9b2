// A TLS server on a free loopback port for client tests. Each accepted
// connection is TLS-handshaken and then either upgraded to a WebSocket
// (connections()) or handed over raw (rawStreams()), so a test can script the
// server side: answer nothing, write bad frames, read frames off the wire.
#pragma once

#include "support/dev_certs.hpp"
#include "websocket/connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace testsupport {

class WsServer {
public:
    enum class Mode { websocket, raw };

    // `answerHeaders` go into each 101 answer, as a relay announces what it speaks.
    WsServer(const DevCerts& certs, Mode mode = Mode::websocket,
             websocket::Connection::HeaderList answerHeaders = {});
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    unsigned short port() const { return port_; }
    std::string endpoint() const { return "localhost:" + std::to_string(port_); }

    // The next upgraded connection, waiting up to `wait`.
    std::shared_ptr<websocket::Connection>
    nextConnection(std::chrono::milliseconds wait = std::chrono::seconds(20));
    // The next raw TLS stream (Mode::raw), waiting up to `wait`.
    std::shared_ptr<websocket::TlsStream>
    nextRaw(std::chrono::milliseconds wait = std::chrono::seconds(20));

    boost::asio::io_context& io() { return io_; }
    // Number of TCP connections accepted so far.
    int accepted() const;

private:
    void accept();

    Mode mode_;
    websocket::Connection::HeaderList answerHeaders_;
    boost::asio::io_context io_;
    boost::asio::ssl::context ssl_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<websocket::Connection>> connections_;
    std::deque<std::shared_ptr<websocket::TlsStream>> raws_;
    int accepted_ = 0;
    std::thread thread_;
};

// Reads one frame's header and payload from a raw stream (blocking, on the
// caller's thread; the server's io_context must not touch the stream meanwhile).
struct RawFrame {
    bool fin = false;
    int opcode = 0;
    bool masked = false;
    std::string payload; // unmasked
};
std::optional<RawFrame> readRawFrame(websocket::TlsStream& stream);

} // namespace testsupport
