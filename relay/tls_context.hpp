// The relay's side of TLS: the certificate and key it serves, the protocol and
// cipher policy, and the reload that swaps both for new handshakes. A connection
// takes the context current when it was accepted and keeps it: its SSL object
// holds the SSL_CTX by reference count, so a reload never touches it.
#pragma once

#include "websocket/error.hpp"

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace relay {

using TlsContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// The context that new connections use, replaced whole by a reload. Safe from
// any thread.
class ServerTls {
public:
    ServerTls(std::filesystem::path cert, std::filesystem::path key);

    // Reads the certificate and key again and makes a context with the relay's
    // policy that serves them. On failure the current context stays and the
    // reason says, in one line, what was wrong.
    websocket::Failure load();
    TlsContextPtr current() const;

private:
    const std::filesystem::path cert_;
    const std::filesystem::path key_;
    mutable std::mutex mutex_;
    TlsContextPtr context_;
};

} // namespace relay
