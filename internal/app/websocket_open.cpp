#include "app/websocket_open.hpp"

#include "app/client.hpp"
#include "app/trust_store.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <future>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <utility>

namespace app {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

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

OpenedWebSocket openWebSocket(asio::io_context& io, platform::NativeSocket connected, const Url& u,
                              std::chrono::steady_clock::time_point deadline) {
    const std::string hostname = u.hostname();
    // The trust store is read here, not once: SSL_CERT_FILE is honoured as it
    // stands when the connection is made.
    ssl::context context(ssl::context::tls_client);
    if (!useSystemTrust(context.native_handle())) {
        platform::closeSocket(connected);
        return {failure(std::make_error_code(std::errc::io_error), "tls",
                        "cannot load the trusted certificates"),
                nullptr};
    }
    context.set_verify_mode(ssl::verify_peer);

    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.assign(platform::isIpv6(connected) ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                  connected, ec);
    if (ec) {
        platform::closeSocket(connected);
        return {failure(ec, "connect"), nullptr};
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
    auto timer = std::make_shared<asio::steady_timer>(io);
    auto timedOut = std::make_shared<bool>(false);
    timer->expires_at(deadline);
    asio::post(io, [&, tls, timer, timedOut] {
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
                [&](const websocket::Failure& refused,
                    std::shared_ptr<websocket::Connection> conn) {
                    if (refused)
                        promise.set_value(
                            {failure(refused.code, "WebSocket handshake", refused.reason),
                             nullptr});
                    else
                        promise.set_value({Failure{}, std::move(conn)});
                });
        });
    });
    auto [result, conn] = future.get();
    return {result, std::move(conn)};
}

} // namespace app
