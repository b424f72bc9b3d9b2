// The metrics listener: plain HTTP on its own address, never the TLS port.
// "GET /metrics" gets the Prometheus text; anything else gets 404. Each
// connection may send one request header of at most 8 KiB and must be done
// within 10 s; at most 16 are served at once and more are closed at accept, so
// a scraper gone wrong cannot take the relay's descriptors.
#pragma once

#include "websocket/error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace relay {

// "ADDR:PORT" or "[IPV6]:PORT"; none when malformed.
std::optional<boost::asio::ip::tcp::endpoint> parseListenEndpoint(const std::string& text);

class MetricsServer {
public:
    // `render` gives the body of each scrape; it runs on `context`'s threads.
    MetricsServer(boost::asio::io_context& context, std::function<std::string()> render);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    websocket::Failure listen(const boost::asio::ip::tcp::endpoint& endpoint);
    boost::asio::ip::tcp::endpoint localEndpoint() const;
    void start();
    // Stops accepting; scrapes under way finish. Any thread.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace relay
