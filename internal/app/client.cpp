#include "app/client.hpp"

#include "app/tcp_connect.hpp"
#include "app/trust_store.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <future>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace app {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

std::string Url::hostname() const {
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    const auto colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string Url::port() const {
    const auto close = host.rfind(']');
    const auto colon = host.rfind(':');
    if (colon == std::string::npos || (close != std::string::npos && colon < close))
        return "443";
    return host.substr(colon + 1);
}

Url endpointUrl(std::string_view endpoint) {
    Url u;
    u.host = std::string(endpoint);
    return u;
}

std::unique_ptr<Client> NewClient(const Url& url) {
    return std::make_unique<Client>(url);
}

Client::Client(Url url)
    : u(std::move(url)),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          io_.get_executor())),
      ioThread_([this] { io_.run(); }) {}

Client::~Client() {
    if (auto conn = current())
        conn->close();
    work_.reset();
    io_.stop();
    ioThread_.join();
    // The connection's strand belongs to io_, which goes before c would.
    std::lock_guard lock(mutex_);
    c.reset();
}

std::shared_ptr<websocket::Connection> Client::current() {
    std::lock_guard lock(mutex_);
    return c;
}

namespace {

// A failure with the stage that failed in front of the platform's own text.
Failure failure(std::error_code ec, const std::string& stage, const std::string& detail = {}) {
    return {ec, stage + ": " + (detail.empty() ? ec.message() : detail)};
}

// The reason OpenSSL gives for a refused certificate, which asio's error hides.
std::string verifyDetail(const websocket::TlsStream& stream, std::error_code ec) {
    const long result = SSL_get_verify_result(
        const_cast<SSL*>(const_cast<websocket::TlsStream&>(stream).native_handle()));
    if (result != X509_V_OK)
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
    return ec.message();
}

} // namespace

Failure Client::InitWebSocket() {
    if (closed_)
        return failure(websocket::Error::connection_closed, "connect", "the client is closed");
    const auto deadline = std::chrono::steady_clock::now() + handshakeLimit_;
    const std::string hostname = u.hostname();

    auto dropConnection = [this] {
        std::shared_ptr<websocket::Connection> old;
        {
            std::lock_guard lock(mutex_);
            old = std::move(c);
            c.reset();
        }
        if (old)
            old->asyncClose();
    };

    TcpConnection tcp = connectTcp(hostname, u.port(), deadline);
    if (tcp.failure) {
        dropConnection();
        return tcp.failure;
    }

    // The trust store is read here, not once: SSL_CERT_FILE is honoured as it
    // stands when the connection is made.
    ssl::context context(ssl::context::tls_client);
    if (!useSystemTrust(context.native_handle())) {
        dropConnection();
        platform::closeSocket(tcp.socket);
        return failure(std::make_error_code(std::errc::io_error), "tls",
                       "cannot load the trusted certificates");
    }
    context.set_verify_mode(ssl::verify_peer);

    asio::ip::tcp::socket socket(io_);
    boost::system::error_code ec;
    socket.assign(platform::isIpv6(tcp.socket) ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                  tcp.socket, ec);
    if (ec) {
        platform::closeSocket(tcp.socket);
        dropConnection();
        return failure(ec, "connect");
    }

    websocket::TlsStream stream(std::move(socket), context);
    SSL* ssl = stream.native_handle();
    boost::system::error_code addressError;
    (void)asio::ip::make_address(hostname, addressError);
    if (!addressError) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hostname.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, hostname.c_str()); // SNI takes names, never addresses
        SSL_set1_host(ssl, hostname.c_str());
    }

    std::promise<std::pair<Failure, std::shared_ptr<websocket::Connection>>> promise;
    auto future = promise.get_future();
    websocket::Connection::Options options;
    options.role = websocket::Role::client;
    options.maxFramePayload = 4096;
    // The relay's messages are short; a peer that sends an endless one gets a 1009
    // close instead of the client's memory.
    options.maxMessageSize = kMaxIncomingMessage;

    // TLS, then the upgrade, on the I/O thread; one deadline covers both.
    auto tls = std::make_shared<websocket::TlsStream>(std::move(stream));
    auto timer = std::make_shared<asio::steady_timer>(io_);
    auto timedOut = std::make_shared<bool>(false);
    timer->expires_at(deadline);
    asio::post(io_, [&, tls, timer, timedOut] {
        timer->async_wait([tls, timedOut](boost::system::error_code e) {
            if (e)
                return;
            *timedOut = true;
            boost::system::error_code ignored;
            tls->lowest_layer().close(ignored);
        });
        tls->async_handshake(ssl::stream_base::client, [&, tls, timer,
                                                        timedOut](boost::system::error_code e) {
            timer->cancel();
            if (*timedOut) {
                promise.set_value({failure(websocket::Error::timeout, "TLS handshake"), nullptr});
                return;
            }
            if (e) {
                promise.set_value({failure(e, "TLS handshake", verifyDetail(*tls, e)), nullptr});
                return;
            }
            websocket::asyncHandshakeClient(
                std::move(*tls), u.host, u.path, options, deadline,
                [&](std::error_code he, std::shared_ptr<websocket::Connection> conn,
                    const std::string& why) {
                    if (he)
                        promise.set_value({failure(he, "WebSocket handshake", why), nullptr});
                    else
                        promise.set_value({Failure{}, std::move(conn)});
                });
        });
    });
    auto [result, conn] = future.get();
    if (result) {
        dropConnection();
        return result;
    }
    std::shared_ptr<websocket::Connection> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(c, std::move(conn));
    }
    if (old)
        old->asyncClose();
    return {};
}

ReadResult Client::ReadMessage() {
    ReadResult result;
    auto conn = current();
    if (!conn) {
        result.error = websocket::Error::connection_closed;
        return result;
    }
    auto r = conn->read();
    result.type = r.type;
    result.payload = std::move(r.payload);
    result.error = r.error;
    return result;
}

std::error_code Client::WriteMessage(std::string_view bytes) {
    return writeOwned(std::string(bytes));
}

std::error_code Client::writeOwned(std::string message) {
    auto conn = current();
    if (!conn)
        return websocket::Error::connection_closed;
    return conn->write(websocket::Opcode::text, std::move(message));
}

void Client::Close() {
    closed_ = true; // before the close, so the read it ends finds it set
    if (auto conn = current())
        conn->close();
}

} // namespace app
