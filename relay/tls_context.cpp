/*
 * Builds the TLS context for new handshakes and hands it out. load() makes a new context, applies
 * the protocol policy, adds the certificate and key, and swaps the result in under the mutex once
 * every step has succeeded. current() returns a shared reference to the context in place at that
 * moment. Until the first successful load() there is none, and current() returns null.
 */
#include "relay/tls_context.hpp"

#include <openssl/ssl.h>

namespace relay {

namespace asio = boost::asio;

namespace {

// TLS 1.2 only with forward secrecy and AEAD, the strongest first for each key
// type; TLS 1.3 suites are all of that kind and keep OpenSSL's defaults.
constexpr const char* kTls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:"
                                      "ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:"
                                      "ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:"
                                      "ECDHE-RSA-CHACHA20-POLY1305";

websocket::Failure applyPolicy(SSL_CTX* ctx) {
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_NO_RENEGOTIATION);
    // Lets OpenSSL give back a connection's read and write buffers while they are empty, which
    // saves memory when many sessions sit idle.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1)
        return {std::make_error_code(std::errc::not_supported),
                "this OpenSSL cannot apply the relay's TLS policy"};
    return {};
}

// The chain goes in before the key, so that the closing check compares the key with the
// certificate just loaded.
websocket::Failure useChainAndKey(asio::ssl::context& tls, const std::filesystem::path& cert,
                                  const std::filesystem::path& key) {
    boost::system::error_code ec;
    tls.use_certificate_chain_file(cert.string(), ec);
    if (ec)
        return {ec, "cannot use certificate " + cert.string() + ": " + ec.message()};
    tls.use_private_key_file(key.string(), asio::ssl::context::pem, ec);
    if (ec)
        return {ec, "cannot use key " + key.string() + ": " + ec.message()};
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1)
        return {std::make_error_code(std::errc::invalid_argument),
                "key " + key.string() + " does not match certificate " + cert.string()};
    return {};
}

} // namespace

ServerTls::ServerTls(std::filesystem::path cert, std::filesystem::path key)
    : cert_(std::move(cert)), key_(std::move(key)) {}

websocket::Failure ServerTls::load() {
    // The files are read into a private context before the mutex is taken, so slow reads don't
    // hold up current(), and a bad file leaves context_ as it was.
    auto fresh = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    if (auto failure = applyPolicy(fresh->native_handle()))
        return failure;
    if (auto failure = useChainAndKey(*fresh, cert_, key_))
        return failure;
    // Connections made with the old context keep its SSL_CTX alive through
    // their SSL objects' references.
    std::lock_guard lock(mutex_);
    context_ = std::move(fresh);
    return {};
}

TlsContextPtr ServerTls::current() const {
    std::lock_guard lock(mutex_);
    return context_;
}

} // namespace relay
