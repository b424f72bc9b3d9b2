#include "relay/server.hpp"

#include "relay/address_key.hpp"
#include "relay/http_session.hpp"
#include "relay/log.hpp"
#include "relay/metrics.hpp"
#include "relay/proxy_header_reader.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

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

constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr int kMaxShedPerPause = 4096;

bool allowPortSharing(tcp::acceptor& acceptor) {
    int on = 1;
    return ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}

// Every relay on the port runs this classic BPF program for each new
// connection: it names the listener with index 1 in the port's group, the one
// that joined second. While one relay listens there is no such index and the
// kernel picks by hash; while a newer relay takes over from an older one, the
// newer one gets every new connection, so the older one can empty its queue and
// close without a connection landing there in between.
bool preferNewestListener(tcp::acceptor& acceptor) {
    sock_filter pickSecond[] = {BPF_STMT(BPF_RET | BPF_K, 1)};
    sock_fprog program{1, pickSecond};
    return ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program,
                        sizeof program) == 0;
}

} // namespace

SpareDescriptor::SpareDescriptor() {
    reserve();
}

SpareDescriptor::~SpareDescriptor() {
    reset();
}

void SpareDescriptor::reserve() {
    if (fd_ < 0)
        fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void SpareDescriptor::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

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

tcp::endpoint unmapped(const tcp::endpoint& e) {
    auto ip = e.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    return {ip, e.port()};
}

// What a connection speaks: TLS, or plain text on the listener for trusted proxies.
enum class Wire { tls, plain };

bool fromTrustedProxy(const ContextPtr& context, const asio::ip::address& address) {
    const auto& proxies = context->limits.trustedProxies;
    return std::any_of(proxies.begin(), proxies.end(),
                       [&](const auto& range) { return range.contains(address); });
}

// Counts the connection against `client`'s address and starts its session. `via`
// names the proxy it came through, if any; `deadline` bounds the TLS handshake
// and the request (by default the handshake limit from now).
void admit(const ContextPtr& context, const ServerTls& tls, tcp::socket socket,
           const tcp::endpoint& client, std::string_view via,
           std::optional<std::chrono::steady_clock::time_point> deadline, Wire wire = Wire::tls) {
    const auto ip = client.address();
    std::string address = ip.to_string();
    std::string logName = endpointText(client);
    if (!via.empty())
        logName.append(" via ").append(via);

    ConnectionSlot slot;
    using Admission = ConnectionLimiter::Admission;
    auto admission = context->limiter->acquire(addressKey(ip), slot);
    if (admission == Admission::refused) {
        logFrom(address,
                LogEvent("connection_refused",
                         "refused connection from " + logName + ": connection limit reached",
                         LogLevel::warning)
                    .field("client", endpointText(client))
                    .fieldIfAny("via", via)
                    .field("reason", "connection limit reached"));
        metrics().refused(Refusal::connectionLimit);
        return; // the socket closes here
    }
    enableKeepAlive(socket);
    if (admission == Admission::evicted)
        Metrics::bump(metrics().evictions);
    const char* admitted = admission == Admission::evicted       ? "evicted an idle connection"
                           : admission == Admission::provisional ? "downloads only"
                                                                 : "ordinary";
    const std::string line =
        admission == Admission::evicted
            ? "connect " + logName + " (relay full: evicted an idle connection)"
        : admission == Admission::provisional
            ? "connect " + logName + " (over its address's limit: downloads only)"
            : "connect " + logName;
    logFrom(address, LogEvent("connect", line)
                         .field("client", endpointText(client))
                         .fieldIfAny("via", via)
                         .field("admitted", admitted));
    if (!via.empty())
        logName = endpointText(client); // later lines name the client alone
    auto stream = wire == Wire::tls ? websocket::TlsStream(std::move(socket), *tls.current())
                                    : websocket::TlsStream(std::move(socket));
    auto session = std::make_shared<HttpSession>(std::move(stream), context, std::move(slot),
                                                 std::move(address), std::move(logName));
    if (deadline)
        session->start(*deadline);
    else
        session->start();
}

// Reads the PROXY header of a trusted proxy's connection, then admits the client it
// names (or the proxy itself, for a header that names none).
void admitViaProxy(const ContextPtr& context, const ServerTls& tls, tcp::socket socket,
                   const tcp::endpoint& proxy, Wire wire = Wire::tls) {
    auto handover = [context, &tls, proxy, wire](tcp::socket admitted,
                                                 std::optional<tcp::endpoint> source,
                                                 std::chrono::steady_clock::time_point deadline) {
        if (!source)
            return admit(context, tls, std::move(admitted), proxy, {}, deadline, wire);
        admit(context, tls, std::move(admitted), unmapped(*source), endpointText(proxy), deadline,
              wire);
    };
    std::make_shared<ProxyHeaderReader>(std::move(socket), proxy, context, std::move(handover))
        ->start();
}

} // namespace

Server::Server(IoPool& pool, const ServerTls& tls, const Limits& limits,
               std::shared_ptr<Channels> channels)
    : pool_(pool), tls_(tls),
      context_(std::make_shared<ServerContext>(limits, std::move(channels))),
      strand_(asio::make_strand(pool.first())), acceptor_(strand_), plainAcceptor_(strand_),
      sweepTimer_(strand_), retryTimer_(strand_), plainRetryTimer_(strand_),
      sweepPeriod_(sweepPeriodFor(limits)), trimmer_(kTrimAfterEnded) {
    setLogRate(limits.logLinesPerSecond);
}

websocket::Failure Server::listen(const std::string& address, std::uint16_t port) {
    return listenOn(acceptor_, address, port);
}

websocket::Failure Server::listenPlain(const std::string& address, std::uint16_t port) {
    return listenOn(plainAcceptor_, address, port);
}

websocket::Failure Server::listenOn(tcp::acceptor& acceptor, const std::string& address,
                                    std::uint16_t port) {
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    bool dualStack = address.empty();
    if (dualStack) {
        endpoint = tcp::endpoint(tcp::v6(), port);
    } else {
        auto ip = asio::ip::make_address(address, ec);
        if (ec)
            return {ec, "bad listen address " + address};
        endpoint = tcp::endpoint(ip, port);
    }
    acceptor.open(endpoint.protocol(), ec);
    if (ec && dualStack) { // no IPv6 here: all IPv4 addresses then
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor.open(endpoint.protocol(), ec);
        dualStack = false;
    }
    if (!ec && dualStack)
        acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && !allowPortSharing(acceptor)) // a newer relay takes over while this one drains
        ec.assign(errno, boost::system::system_category());
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec && !preferNewestListener(acceptor))
        ec.assign(errno, boost::system::system_category());
    if (ec)
        return {ec, "cannot listen on " + endpointText(endpoint) + ": " + ec.message()};
    return {};
}

Readings Server::readings() const {
    Readings r;
    r.connections = context_->limiter->open();
    r.channels = context_->channels.channelCount();
    return r;
}

tcp::endpoint Server::localEndpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
}

tcp::endpoint Server::plainEndpoint() const {
    boost::system::error_code ec;
    return plainAcceptor_.local_endpoint(ec);
}

void Server::start() {
    asio::dispatch(strand_, [this] {
        doAccept();
        if (plainAcceptor_.is_open())
            doAcceptPlain();
        scheduleSweep();
    });
}

void Server::doAccept() {
    if (draining_ && !keepListeningWhenDraining_)
        return;
    // Each connection gets its own strand, on the next thread of the pool: every step
    // of a session runs there.
    acceptor_.async_accept(asio::make_strand(pool_.next()),
                           [this](const boost::system::error_code& ec, tcp::socket socket) {
                               onAccept(ec, std::move(socket));
                           });
}

void Server::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
    // A connection accepted just before a drain is still served.
    if (ec == asio::error::operation_aborted || stopped_ || (ec && draining_))
        return;
    if (ec) {
        pauseAccepting(ec);
        return;
    }
    if (shortOfDescriptors_) {
        log(LogEvent("accepting_again", "accepting again; " +
                                            std::to_string(refusedForDescriptors_) +
                                            " waiting connections were closed meanwhile")
                .field("closed_waiting", refusedForDescriptors_));
        shortOfDescriptors_ = false;
        refusedForDescriptors_ = 0;
    }
    doAccept();

    boost::system::error_code peerEc;
    const auto peer = socket.remote_endpoint(peerEc);
    if (peerEc)
        return;
    const auto shown = unmapped(peer);
    if (fromTrustedProxy(context_, shown.address())) {
        admitViaProxy(context_, tls_, std::move(socket), shown);
        return;
    }
    admit(context_, tls_, std::move(socket), shown, {}, std::nullopt);
}

void Server::doAcceptPlain() {
    if (draining_ && !keepListeningWhenDraining_)
        return;
    plainAcceptor_.async_accept(asio::make_strand(pool_.next()),
                                [this](const boost::system::error_code& ec, tcp::socket socket) {
                                    onAcceptPlain(ec, std::move(socket));
                                });
}

// Only trusted proxies may speak plain text, and each of their connections starts
// with its PROXY header; anyone else is closed before a byte is read.
void Server::onAcceptPlain(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopped_ || (ec && draining_))
        return;
    if (ec) {
        // Short of descriptors, as a rule: the balancer tries again meanwhile.
        if (!plainPaused_)
            log(LogEvent("accept_failed",
                         "accept failed on the plain-text listener: " + ec.message() +
                             "; trying again every " + std::to_string(kAcceptPause.count()) + " ms",
                         LogLevel::error)
                    .field("listener", "plain")
                    .field("reason", ec.message()));
        plainPaused_ = true;
        plainRetryTimer_.expires_after(kAcceptPause);
        plainRetryTimer_.async_wait([this](const boost::system::error_code& e) {
            if (!e)
                doAcceptPlain();
        });
        return;
    }
    plainPaused_ = false;
    doAcceptPlain();

    boost::system::error_code peerEc;
    const auto peer = socket.remote_endpoint(peerEc);
    if (peerEc)
        return;
    const auto shown = unmapped(peer);
    if (!fromTrustedProxy(context_, shown.address())) {
        logFrom(shown.address().to_string(),
                LogEvent("connection_refused",
                         "closed plain-text connection from " + endpointText(shown) +
                             ": not a trusted proxy",
                         LogLevel::warning)
                    .field("client", endpointText(shown))
                    .field("listener", "plain")
                    .field("reason", "not a trusted proxy"));
        return; // the socket closes here
    }
    admitViaProxy(context_, tls_, std::move(socket), shown, Wire::plain);
}

void Server::pauseAccepting(const boost::system::error_code& ec) {
    bool descriptors = ec == asio::error::no_descriptors ||
                       ec == boost::system::error_code(ENFILE, boost::system::system_category()) ||
                       ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
    if (descriptors)
        shedBacklog();
    // Once per shortage, not once per attempt.
    if (descriptors && !shortOfDescriptors_)
        Metrics::bump(metrics().descriptorShortages);
    if (!shortOfDescriptors_)
        log(LogEvent("accept_failed",
                     "accept failed: " + ec.message() +
                         "; refusing new connections until it passes",
                     LogLevel::error)
                .field("reason", ec.message()));
    shortOfDescriptors_ = true;
    retryTimer_.expires_after(kAcceptPause);
    retryTimer_.async_wait([this](const boost::system::error_code& e) {
        if (!e)
            doAccept();
    });
}

// Out of descriptors the waiting connections would sit in the backlog until
// their clients give up. The spare descriptor lets us take them one at a time
// and close them at once, so those clients learn right away.
void Server::shedBacklog() {
    spare_.reset();
    boost::system::error_code ignored;
    acceptor_.non_blocking(true, ignored);
    int listener = acceptor_.native_handle();
    for (int i = 0; i < kMaxShedPerPause; ++i) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            break;
        ::close(fd);
        ++refusedForDescriptors_;
    }
    spare_.reserve();
}

void Server::scheduleSweep() {
    sweepTimer_.expires_after(sweepPeriod_);
    sweepTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec)
            return;
        context_->channels.sweep(Clock::now());
        flushLeftOut();
        trimmer_.note(context_->sessions.live()); // live() prunes ended sessions
        scheduleSweep();
    });
}

void Server::drain() {
    asio::post(strand_, [this] {
        if (stopped_ || draining_)
            return;
        draining_ = true;
        if (keepListeningWhenDraining_) {
            context_->refusingWebSockets = true;
            return;
        }
        boost::system::error_code ignored;
        acceptor_.cancel(ignored);
        acceptQueued(acceptor_, false);
        // Closing a listener resets what is still queued on it: nothing is, as
        // the newer relay gets the new connections.
        acceptor_.close(ignored);
        retryTimer_.cancel();
        if (plainAcceptor_.is_open()) {
            plainAcceptor_.cancel(ignored);
            acceptQueued(plainAcceptor_, true);
            plainAcceptor_.close(ignored);
            plainRetryTimer_.cancel();
        }
    });
}

void Server::acceptQueued(tcp::acceptor& acceptor, bool plain) {
    boost::system::error_code ec;
    acceptor.native_non_blocking(true, ec);
    if (ec)
        return;
    auto protocol = acceptor.local_endpoint(ec).protocol();
    for (;;) {
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR)
            continue;
        if (fd < 0)
            return;
        tcp::socket socket(asio::make_strand(pool_.next()));
        socket.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        if (plain)
            onAcceptPlain({}, std::move(socket));
        else
            onAccept({}, std::move(socket));
    }
}

void Server::stop() {
    asio::post(strand_, [this] {
        stopped_ = true;
        context_->stopping = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        plainAcceptor_.close(ignored);
        sweepTimer_.cancel();
        retryTimer_.cancel();
        plainRetryTimer_.cancel();
        context_->sessions.stopAll();
        context_->channels.clear();
    });
}

} // namespace relay
