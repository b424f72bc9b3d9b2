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

bool applyPolicy(SSL_CTX* ctx, std::string& why) {
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
        why = "this OpenSSL cannot apply the relay's TLS policy";
        return false;
    }
    return true;
}

} // namespace

TlsContextPtr makeServerContext(const std::filesystem::path& cert, const std::filesystem::path& key,
                                std::string& why) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    if (!applyPolicy(tls->native_handle(), why))
        return nullptr;
    boost::system::error_code ec;
    tls->use_certificate_chain_file(cert.string(), ec);
    if (ec) {
        why = "cannot use certificate " + cert.string() + ": " + ec.message();
        return nullptr;
    }
    tls->use_private_key_file(key.string(), asio::ssl::context::pem, ec);
    if (ec) {
        why = "cannot use key " + key.string() + ": " + ec.message();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
        why = "key " + key.string() + " does not match certificate " + cert.string();
        return nullptr;
    }
    return tls;
}

ServerTls::ServerTls(std::filesystem::path cert, std::filesystem::path key)
    : cert_(std::move(cert)), key_(std::move(key)) {}

bool ServerTls::load(std::string& why) {
    auto fresh = makeServerContext(cert_, key_, why);
    if (!fresh)
        return false;
    // Connections made with the old context keep its SSL_CTX alive through
    // their SSL objects' references.
    std::lock_guard lock(mutex_);
    context_ = std::move(fresh);
    return true;
}

TlsContextPtr ServerTls::current() const {
    std::lock_guard lock(mutex_);
    return context_;
}

} // namespace relay
