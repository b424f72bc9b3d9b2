// The listening side of the relay: one TLS port (and, for trusted proxies that
// end TLS themselves, a plain-text one), accept loops that count connections per
// address, and the periodic sweep of the hub's time limits.
// Shutdown stops accepting, ends every session and leaves the pool to run
// dry. A drain hands the port over to a newer relay on the same port: it
// stops accepting but keeps every session until it ends by itself.
#pragma once

#include "relay/context.hpp"
#include "relay/io_pool.hpp"
#include "relay/memory_trim.hpp"
#include "relay/metrics.hpp"
#include "relay/options.hpp"
#include "relay/tls_context.hpp"
#include "websocket/error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <string>

namespace relay {

// "1.2.3.4:443" or "[::1]:443".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// A descriptor held back for the moment the process runs out of them.
class SpareDescriptor {
public:
    SpareDescriptor();
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;
    void reserve();
    void reset();

private:
    int fd_ = -1;
};

class Server {
public:
    // `channels` keeps the channels: the backend is chosen where the relay is composed.
    Server(IoPool& pool, const ServerTls& tls, const Limits& limits,
           std::shared_ptr<Channels> channels);

    // Binds and listens. An empty address means every address, IPv6 and IPv4.
    // Several relays may listen on one port (SO_REUSEPORT); new connections go
    // to the one that started listening last. A failure's reason is one line
    // that says what failed.
    websocket::Failure listen(const std::string& address, std::uint16_t port);
    boost::asio::ip::tcp::endpoint localEndpoint() const;
    // A second listener, in plain text, for the trusted proxies alone (call before
    // start()); every connection must begin with its PROXY header.
    websocket::Failure listenPlain(const std::string& address, std::uint16_t port);
    boost::asio::ip::tcp::endpoint plainEndpoint() const;

    void start();
    // Stops accepting and ends every session; safe from the pool's threads.
    void stop();
    // Takes in the connections already queued on the port, then stops accepting;
    // sessions go on. Safe from the pool's threads.
    void drain();
    // Makes drain() keep the port: downloads of this relay's uploads are still
    // served, new WebSocket connections are refused (503) for the proxy in front to
    // retry elsewhere. For a node of a cluster, where no newer relay takes the port.
    void keepListeningWhenDraining() { keepListeningWhenDraining_ = true; }
    // Sessions still alive.
    std::size_t liveSessions() const { return context_->sessions.live(); }
    // The gauges of the metrics: open connections and live channels.
    Readings readings() const;

private:
    void doAccept();
    void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void scheduleSweep();
    void pauseAccepting(const boost::system::error_code& ec);
    void shedBacklog();

    void acceptQueued(boost::asio::ip::tcp::acceptor& acceptor, bool plain);
    websocket::Failure listenOn(boost::asio::ip::tcp::acceptor& acceptor,
                                const std::string& address, std::uint16_t port);
    void doAcceptPlain();
    void onAcceptPlain(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

    IoPool& pool_;
    const ServerTls& tls_;
    ContextPtr context_;
    // The acceptor, the timers and stop() share one strand: stop() and drain() may
    // come from another thread.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::acceptor plainAcceptor_; // open with --plain-listen
    boost::asio::steady_timer sweepTimer_;
    boost::asio::steady_timer retryTimer_;
    boost::asio::steady_timer plainRetryTimer_;
    bool plainPaused_ = false; // on the strand
    std::chrono::milliseconds sweepPeriod_;
    // Accepting while short of descriptors; touched only on the strand.
    SpareDescriptor spare_;
    bool shortOfDescriptors_ = false;
    std::size_t refusedForDescriptors_ = 0;
    bool stopped_ = false;
    bool draining_ = false;
    bool keepListeningWhenDraining_ = false;
    MemoryTrimmer trimmer_; // on the strand
};

} // namespace relay
