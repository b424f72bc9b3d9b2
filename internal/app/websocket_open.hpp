// The TLS and upgrade steps of opening the relay's WebSocket, once its TCP stream
// is connected (tcp_connect.hpp): TLS that checks the relay's certificate against
// the trust store and its name, then the WebSocket upgrade, both on the client's
// I/O thread within one deadline.
#pragma once

#include "app/url.hpp"
#include "platform/sockets.hpp"
#include "websocket/connection.hpp"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

namespace app {

struct OpenedWebSocket {
    websocket::Failure failure;
    std::shared_ptr<websocket::Connection> connection; // set when nothing failed
};

// Takes `connected`, which is closed when anything fails. Blocks until the connection
// is open or has failed: `io` must run on another thread. A failure's reason
// starts with the step that failed ("tls", "connect", "TLS handshake",
// "WebSocket handshake").
OpenedWebSocket openWebSocket(boost::asio::io_context& io, platform::NativeSocket connected,
                              const Url& u, std::chrono::steady_clock::time_point deadline);

} // namespace app
