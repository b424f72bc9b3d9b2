// A connection from a trusted proxy until its PROXY header is in. The header
// is read in two exact steps, its first 16 bytes and then the length they give, so
// the TLS handshake behind it stays in the socket for the session. Only then is
// the connection handed over, to be counted against the client the header names;
// the handshake limit covers the header, the TLS handshake and the request together.
#pragma once

#include "relay/context.hpp"
#include "relay/proxy_protocol.hpp"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace relay {

class ProxyHeaderReader : public Stoppable, public std::enable_shared_from_this<ProxyHeaderReader> {
public:
    // The socket with the header read off it. `source` is the client the header
    // names, none when the proxy speaks for itself (LOCAL, a health check);
    // `deadline` is where the handshake limit ends.
    using Handover = std::function<void(boost::asio::ip::tcp::socket socket,
                                        std::optional<boost::asio::ip::tcp::endpoint> source,
                                        std::chrono::steady_clock::time_point deadline)>;

    ProxyHeaderReader(boost::asio::ip::tcp::socket socket,
                      const boost::asio::ip::tcp::endpoint& proxy, ContextPtr context,
                      Handover handover);

    void start();
    void stop() override;

private:
    void onFixed(const boost::system::error_code& ec);
    void onBody(const boost::system::error_code& ec, std::size_t total);
    void refuse(const std::string& why);
    void refuseCut(const boost::system::error_code& ec);
    void close();

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    const boost::asio::ip::tcp::endpoint proxy_;
    const std::string proxyAddress_;
    ContextPtr context_;
    Handover handover_;
    const std::chrono::steady_clock::time_point deadline_;
    std::array<std::uint8_t, kProxyFixedSize + kProxyMaxBody> header_{};
    bool done_ = false; // handed over or closed
};

} // namespace relay
