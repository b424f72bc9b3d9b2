#include "relay/server.hpp"

#include "relay/http_session.hpp"
#include "relay/log.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Dead peers on idle connections are found by TCP keep-alive: the client sends
// no pings, and a channel may wait long for its peer.
void enableKeepAlive(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::socket::keep_alive(true), ignored);
    int idle = 60, interval = 15, count = 4;
    int fd = socket.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

} // namespace

std::string endpointText(const tcp::endpoint& e) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "[" + text + "]".
    std::string text;
    auto a = e.address();
    if (a.is_v6())
        text.append("[").append(a.to_string()).append("]");
    else
        text.append(a.to_string());
    return text.append(":").append(std::to_string(e.port()));
}

namespace {

// Ended connections after which freed memory goes back to the system.
constexpr std::size_t kTrimAfterEnded = 64;

std::chrono::milliseconds sweepPeriodFor(const Limits& l) {
    auto shortest = std::min({l.idle, l.pinWait, l.transferWait});
    auto period = std::chrono::duration_cast<std::chrono::milliseconds>(shortest) / 4;
    return std::clamp(period, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
}

} // namespace

Server::Server(asio::io_context& io, asio::ssl::context& tls, const Limits& limits)
    : io_(io), tls_(tls), context_(std::make_shared<ServerContext>(limits)),
      strand_(asio::make_strand(io)), acceptor_(strand_), sweepTimer_(strand_),
      retryTimer_(strand_), sweepPeriod_(sweepPeriodFor(limits)), trimmer_(kTrimAfterEnded) {}

bool Server::listen(const std::string& address, std::uint16_t port, std::string& why) {
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    bool dualStack = address.empty();
    if (dualStack) {
        endpoint = tcp::endpoint(tcp::v6(), port);
    } else {
        auto ip = asio::ip::make_address(address, ec);
        if (ec) {
            why = "bad listen address " + address;
            return false;
        }
        endpoint = tcp::endpoint(ip, port);
    }
    acceptor_.open(endpoint.protocol(), ec);
    if (ec && dualStack) { // no IPv6 here: all IPv4 addresses then
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor_.open(endpoint.protocol(), ec);
        dualStack = false;
    }
    if (!ec && dualStack)
        acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec)
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor_.bind(endpoint, ec);
    if (!ec)
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        why = "cannot listen on " + endpointText(endpoint) + ": " + ec.message();
        return false;
    }
    return true;
}

tcp::endpoint Server::localEndpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
}

void Server::start() {
    asio::dispatch(strand_, [this] {
        doAccept();
        scheduleSweep();
    });
}

void Server::doAccept() {
    // Each connection gets its own strand: every step of a session runs there.
    acceptor_.async_accept(asio::make_strand(io_),
                           [this](const boost::system::error_code& ec, tcp::socket socket) {
                               onAccept(ec, std::move(socket));
                           });
}

void Server::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open())
        return;
    if (ec) {
        // Out of descriptors and the like: wait a moment instead of spinning.
        log("accept failed: " + ec.message());
        retryTimer_.expires_after(std::chrono::milliseconds(100));
        retryTimer_.async_wait([this](const boost::system::error_code& e) {
            if (!e)
                doAccept();
        });
        return;
    }
    doAccept();

    boost::system::error_code peerEc;
    auto peer = socket.remote_endpoint(peerEc);
    if (peerEc)
        return;
    auto ip = peer.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    tcp::endpoint shown(ip, peer.port());
    std::string address = ip.to_string();
    std::string logName = endpointText(shown);

    ConnectionSlot slot;
    if (!context_->limiter->acquire(address, slot)) {
        log("refused connection from " + logName + ": connection limit reached");
        return; // the socket closes here
    }
    enableKeepAlive(socket);
    log("connect " + logName);
    websocket::TlsStream stream(std::move(socket), tls_);
    std::make_shared<HttpSession>(std::move(stream), context_, std::move(slot), std::move(address),
                                  std::move(logName))
        ->start();
}

void Server::scheduleSweep() {
    sweepTimer_.expires_after(sweepPeriod_);
    sweepTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec)
            return;
        context_->hub.sweep(Clock::now());
        trimmer_.note(context_->sessions.live()); // live() prunes ended sessions
        scheduleSweep();
    });
}

void Server::stop() {
    asio::post(strand_, [this] {
        context_->stopping = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        sweepTimer_.cancel();
        retryTimer_.cancel();
        context_->sessions.stopAll();
        context_->hub.clear();
    });
}

} // namespace relay
