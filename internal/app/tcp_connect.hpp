// Opens the TCP stream to the relay endpoint, through a proxy when the
// environment or the system names one (proxy_settings.hpp). libcurl owns the proxy rules (HTTP
// CONNECT with basic authorization, socks5, socks5h, no-proxy exemptions); we take the connected
// socket from it and run TLS and the WebSocket over it ourselves.
#pragma once

#include "app/client.hpp"
#include "platform/sockets.hpp"

#include <chrono>

namespace app {

struct TcpConnection {
    platform::NativeSocket socket = platform::invalidSocket; // the caller's once returned
    Failure failure;
};

// Connects to host:port by the deadline, through the proxy of proxySettings().
TcpConnection connectTcp(const std::string& host, const std::string& port,
                         std::chrono::steady_clock::time_point deadline);

} // namespace app
