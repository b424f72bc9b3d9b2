// A bare TLS WebSocket client on plain OpenSSL and a blocking socket, for load
// and misbehaviour against the real relay: it can come from any loopback
// source address, holds little memory of its own while idle (many thousands
// fit in one process), and sends exactly the frames a test asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace testsupport {

// A client TLS context shared by many RawWsClients; it verifies nothing, as
// these clients only load the relay.
class RawTlsContext {
public:
    RawTlsContext();
    ~RawTlsContext();
    RawTlsContext(const RawTlsContext&) = delete;
    RawTlsContext& operator=(const RawTlsContext&) = delete;
    SSL_CTX* get() const { return ctx_; }

private:
    SSL_CTX* ctx_;
};

class RawWsClient {
public:
    // TCP from `source` (e.g. "127.0.0.7", port chosen by the system) to
    // 127.0.0.1:`port`, TLS, and the upgrade of "/ws". ok() tells whether all
    // of it worked; error() says what did not.
    RawWsClient(const RawTlsContext& tls, const std::string& source, std::uint16_t port);
    ~RawWsClient();
    RawWsClient(RawWsClient&&) noexcept;
    RawWsClient& operator=(RawWsClient&&) noexcept;

    bool ok() const { return ssl_ != nullptr; }
    const std::string& error() const { return error_; }
    // The head of the relay's answer to the upgrade (status line and headers, up
    // to the blank line), as read off the wire.
    const std::string& upgradeAnswer() const { return upgradeAnswer_; }

    // Writes bytes through TLS; false once the connection has failed.
    bool send(std::string_view bytes);
    // One masked frame with FIN set.
    static std::string frame(std::uint8_t opcode, std::string_view payload);
    // Ends TCP at once, without close_notify or a close frame.
    void drop();

private:
    void open(const RawTlsContext& tls, const std::string& source, std::uint16_t port);
    void fail(std::string why);

    SSL* ssl_ = nullptr;
    int fd_ = -1;
    std::string error_;
    std::string upgradeAnswer_;
};

} // namespace testsupport
