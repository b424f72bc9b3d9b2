// The relay's side of TLS: the certificate and key it serves, the protocol and
// cipher policy, and the reload that swaps both for new handshakes. A connection
// takes the context current when it was accepted and keeps it: its SSL object
// holds the SSL_CTX by reference count, so a reload never touches it.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace relay {

using TlsContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// A server context with the relay's policy, serving this chain and key; none,
// with `why` holding one line, when they cannot be used.
TlsContextPtr makeServerContext(const std::filesystem::path& cert, const std::filesystem::path& key,
                                std::string& why);

// The context that new connections use, replaced whole by a reload. Safe from
// any thread.
class ServerTls {
public:
    ServerTls(std::filesystem::path cert, std::filesystem::path key);

    // Reads the certificate and key again. On failure the current context stays
    // and `why` says what was wrong.
    bool load(std::string& why);
    TlsContextPtr current() const;

private:
    const std::filesystem::path cert_;
    const std::filesystem::path key_;
    mutable std::mutex mutex_;
    TlsContextPtr context_;
};

} // namespace relay
