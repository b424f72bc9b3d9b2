/*
 * Answers metrics scrapes over plain HTTP from one accept loop that runs on a strand. `start()`
 * puts `doAccept()` on that strand, and an accepted socket becomes a `Scrape`, which reads one
 * header, writes one answer and is destroyed when its last handler lets go of it. Loop and scrapes
 * share `State`, which holds the render function and the count of open scrapes; pending handlers
 * keep it alive even after the `MetricsServer` is gone. `listen()` has to succeed before
 * `start()`, as it opens and binds the acceptor directly on the caller's thread.
 */
#include "relay/metrics_server.hpp"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>

namespace relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::chrono::seconds kRequestTime{10};
constexpr int kMaxOpen = 16;
constexpr std::chrono::milliseconds kAcceptPause{100};

} // namespace

std::optional<tcp::endpoint> parseListenEndpoint(const std::string& text) {
    // The last colon splits off the port: "[::1]:9100" gives the host "[::1]", stripped to "::1"
    // below, and the port 9100.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;
    std::string host = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return std::nullopt; // IPv6 without brackets: the port is ambiguous
    }
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // `end` must be the end of the text, or "80x" would pass as 80. The range is checked before
    // the cast below, which would turn 70000 into 4464.
    if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() ||
        port > 65535)
        return std::nullopt;
    boost::system::error_code bad;
    const auto address = asio::ip::make_address(host, bad);
    if (bad)
        return std::nullopt;
    return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

struct MetricsServer::State : std::enable_shared_from_this<MetricsServer::State> {
    State(asio::io_context& context, std::function<std::string()> r)
        : strand(asio::make_strand(context)), acceptor(strand), retry(strand),
          render(std::move(r)) {}

    void doAccept();

    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    asio::steady_timer retry; // after a failed accept (out of descriptors)
    std::function<std::string()> render;
    std::atomic<int> open{0};
    // Cancelling does not reach a handler that is already queued with success, so the accept and
    // retry handlers test this flag as well.
    bool stopped = false; // on the strand
};

namespace {

// One scrape: a request header, one answer, then the connection closes.
class Scrape : public std::enable_shared_from_this<Scrape> {
public:
    // `server` must own what `render` and `open` refer to, and the caller has already counted this
    // scrape in `open`; the destructor takes it off again.
    Scrape(tcp::socket socket, std::shared_ptr<void> server, std::function<std::string()>& render,
           std::atomic<int>& open)
        : stream_(std::move(socket)), server_(std::move(server)), render_(render), open_(open) {
        // Only the header is read; a request with a body is answered 404 and closed.
        parser_.header_limit(kHeaderLimit);
    }
    ~Scrape() { open_.fetch_sub(1); }

    void start() {
        // Set once and not renewed, so reading the header and writing the answer share the ten
        // seconds.
        stream_.expires_after(kRequestTime);
        http::async_read_header(stream_, buffer_, parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->onRequest(ec);
                                });
    }

private:
    void onRequest(beast::error_code ec) {
        // Returning drops the last reference to this scrape, which closes the socket and lowers
        // the count.
        if (ec)
            return; // cut, too long or too slow: nothing to answer
        const auto& request = parser_.get();
        const auto target = request.target();
        const bool ours = request.method() == http::verb::get &&
                          (target == "/metrics" || target.starts_with("/metrics?")) &&
                          !parser_.chunked() && parser_.content_length().value_or(0) == 0;
        response_.version(11);
        response_.keep_alive(false);
        if (ours) {
            response_.result(http::status::ok);
            response_.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            response_.body() = render_();
        } else {
            response_.result(http::status::not_found);
            response_.set(http::field::content_type, "text/plain; charset=utf-8");
            response_.body() = "Not found; the metrics are at /metrics.\n";
        }
        // Sets Content-Length from the body, so it has to come after the body is assigned.
        response_.prepare_payload();
        // The write uses `response_` until its handler runs; it is a member for that reason, and
        // `self` keeps it alive.
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code, std::size_t) {
                              beast::error_code ignored;
                              self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                          });
    }

    beast::tcp_stream stream_;
    std::shared_ptr<void> server_; // holds the render function and the count
    std::function<std::string()>& render_;
    std::atomic<int>& open_;
    beast::flat_buffer buffer_{kHeaderLimit};
    http::request_parser<http::empty_body> parser_;
    http::response<http::string_body> response_;
};

} // namespace

void MetricsServer::State::doAccept() {
    acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& ec,
                                                      tcp::socket socket) {
        if (self->stopped || ec == asio::error::operation_aborted)
            return;
        // `fetch_add` returns the count before this connection: with 15 open the sixteenth is
        // served. With 16 open the addition is undone below and the socket closes when this
        // handler ends.
        if (!ec && self->open.fetch_add(1) < kMaxOpen) {
            std::make_shared<Scrape>(std::move(socket), self, self->render, self->open)->start();
        } else if (!ec) {
            self->open.fetch_sub(1);
        }
        if (!ec) {
            self->doAccept();
            return;
        }
        // Out of descriptors, say: tried again shortly, not in a tight loop. The
        // relay's own listener reports shortages.
        self->retry.expires_after(kAcceptPause);
        self->retry.async_wait([self](const boost::system::error_code& e) {
            if (!e && !self->stopped)
                self->doAccept();
        });
    });
}

MetricsServer::MetricsServer(asio::io_context& context, std::function<std::string()> render)
    : state_(std::make_shared<State>(context, std::move(render))) {}

MetricsServer::~MetricsServer() {
    stop();
}

// Each step runs only if the ones before it succeeded, so the message carries the first error.
websocket::Failure MetricsServer::listen(const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    state_->acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        state_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        state_->acceptor.bind(endpoint, ec);
    if (!ec)
        state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        const auto address = endpoint.address().to_string();
        return {ec, "cannot listen for metrics on " +
                        (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
                        std::to_string(endpoint.port()) + ": " + ec.message()};
    }
    return {};
}

// After listening on port 0 this gives the port the system chose; on an error the endpoint is a
// default one.
tcp::endpoint MetricsServer::localEndpoint() const {
    boost::system::error_code ec;
    return state_->acceptor.local_endpoint(ec);
}

// To be called once, as another call would begin a second accept loop.
void MetricsServer::start() {
    asio::dispatch(state_->strand, [state = state_] { state->doAccept(); });
}

// Closing the acceptor ends a pending accept with `operation_aborted`. The lambda has its own
// reference to the state, so the destructor need not wait for it; `context` must still exist at
// that point, and a scrape under way may call `render` afterwards.
void MetricsServer::stop() {
    asio::dispatch(state_->strand, [state = state_] {
        state->stopped = true;
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        state->retry.cancel();
    });
}

} // namespace relay
