// The listening side of the relay: one TLS port, an accept loop that counts
// connections per address, and the periodic sweep of the hub's time limits.
// Shutdown stops accepting, ends every session and leaves the io_context to
// run dry.
#pragma once

#include "relay/context.hpp"
#include "relay/memory_trim.hpp"
#include "relay/options.hpp"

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

class Server {
public:
    Server(boost::asio::io_context& io, boost::asio::ssl::context& tls, const Limits& limits);

    // Binds and listens. An empty address means every address, IPv6 and IPv4.
    // On failure `why` holds one line that says what failed.
    bool listen(const std::string& address, std::uint16_t port, std::string& why);
    boost::asio::ip::tcp::endpoint localEndpoint() const;

    void start();
    // Stops accepting and ends every session; safe from the io_context's threads.
    void stop();
    // Sessions still alive.
    std::size_t liveSessions() const { return context_->sessions.live(); }

private:
    void doAccept();
    void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void scheduleSweep();

    boost::asio::io_context& io_;
    boost::asio::ssl::context& tls_;
    ContextPtr context_;
    // The acceptor, the timers and stop() share one strand: the io_context runs
    // on several threads.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer sweepTimer_;
    boost::asio::steady_timer retryTimer_;
    std::chrono::milliseconds sweepPeriod_;
    MemoryTrimmer trimmer_; // on the strand
};

} // namespace relay
