/*
 * Takes a connection through a fixed-size read, a body read and a parse, all against one timer on
 * the socket's executor. Each pending handler holds a shared_ptr, so the reader lives until the
 * last has run. They share done_: the first outcome sets it, and handlers that arrive later return
 * without effect. A good header ends in handover_, anything else in close().
 */
#include "relay/proxy_header_reader.hpp"

#include "relay/log.hpp"
#include "relay/metrics.hpp"
#include "relay/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <span>
#include <utility>

namespace relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// timer_ is built from socket_'s executor, so socket_ must stay declared before it.
ProxyHeaderReader::ProxyHeaderReader(tcp::socket socket, const tcp::endpoint& proxy,
                                     ContextPtr context, Handover handover)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), proxy_(proxy),
      proxyAddress_(proxy.address().to_string()), context_(std::move(context)),
      handover_(std::move(handover)),
      deadline_(std::chrono::steady_clock::now() + context_->limits.handshakeWait) {}

void ProxyHeaderReader::start() {
    // Needs a shared_ptr owner already, so this cannot move into the constructor.
    context_->sessions.add(weak_from_this());
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
        self->timer_.expires_at(self->deadline_);
        self->timer_.async_wait([self](const boost::system::error_code& ec) {
            if (!ec)
                self->refuse("timed out before its PROXY header");
        });
        asio::async_read(
            self->socket_, asio::buffer(self->header_.data(), kProxyFixedSize),
            [self](const boost::system::error_code& e, std::size_t) { self->onFixed(e); });
    });
}

void ProxyHeaderReader::stop() {
    // Posted because the caller may run on another strand than the socket and timer.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void ProxyHeaderReader::onFixed(const boost::system::error_code& ec) {
    if (done_)
        return;
    if (ec)
        return refuseCut(ec);
    const auto size = proxyHeaderSize(std::span(header_.data(), kProxyFixedSize));
    if (size.error)
        return refuse(size.error.message());
    // A length of 12 gives size 28: 12 more bytes, stored from offset 16.
    asio::async_read(
        socket_, asio::buffer(header_.data() + kProxyFixedSize, size.size - kProxyFixedSize),
        [self = shared_from_this(), total = size.size](const boost::system::error_code& e,
                                                       std::size_t) { self->onBody(e, total); });
}

void ProxyHeaderReader::onBody(const boost::system::error_code& ec, std::size_t total) {
    if (done_)
        return;
    if (ec)
        return refuseCut(ec);
    const auto header = parseProxyHeader(std::span(header_.data(), total));
    if (header.error)
        return refuse(header.error.message());
    // Set before the socket moves out, as a timer that has already expired can still run its
    // handler after cancel().
    done_ = true;
    timer_.cancel();
    // Server::stop() sets stopping before stopAll(), so a session started now could miss that
    // call.
    if (context_->stopping)
        return close();
    handover_(std::move(socket_), header.source, deadline_);
}

void ProxyHeaderReader::refuse(const std::string& why) {
    if (done_)
        return;
    metrics().refused(Refusal::proxyHeader);
    logFrom(proxyAddress_,
            LogEvent("proxy_connection_closed",
                     "closed connection from trusted proxy " + endpointText(proxy_) + ": " + why,
                     LogLevel::warning)
                .field("proxy", endpointText(proxy_))
                .field("reason", why));
    close();
}

void ProxyHeaderReader::refuseCut(const boost::system::error_code& ec) {
    refuse(make_error_code(ProxyHeaderError::truncated).message() + " (" + ec.message() + ")");
}

void ProxyHeaderReader::close() {
    // Closing aborts a pending read, whose handler must find done_ set or it would log a second
    // refusal.
    done_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

} // namespace relay
