/*
 * Opens TCP, TLS and the WebSocket upgrade in one go when a client is constructed, then writes
 * whatever bytes a test hands to send(). open() takes the steps in order, and the first that fails
 * goes through fail(), which keeps the reason and releases the connection. A null ssl_ is
 * therefore the one sign of a dead connection, which ok(), send() and drop() share. frame() only
 * builds bytes and touches no connection, so a test can alter or cut a frame before sending it.
 */
#include "support/raw_ws_client.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

namespace testsupport {

namespace {

// No test waits longer on one step; a relay that hangs fails the step.
constexpr int kStepSeconds = 30;

constexpr std::string_view kUpgrade = "GET /ws HTTP/1.1\r\n"
                                      "Host: localhost\r\n"
                                      "Upgrade: websocket\r\n"
                                      "Connection: Upgrade\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                      "Sec-WebSocket-Version: 13\r\n\r\n";

// Takes the oldest entry off OpenSSL's error queue. A timeout or a closed socket may leave that
// queue empty, and the text then names no cause.
std::string sslError() {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

} // namespace

RawTlsContext::RawTlsContext() : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    // Idle clients by the thousand: no record buffers while nothing moves.
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
}

RawTlsContext::~RawTlsContext() {
    SSL_CTX_free(ctx_);
}

RawWsClient::RawWsClient(const RawTlsContext& tls, const std::string& source, std::uint16_t port) {
    open(tls, source, port);
}

void RawWsClient::open(const RawTlsContext& tls, const std::string& source, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return fail(std::string("socket: ") + std::strerror(errno));
    // The limit holds for each blocking call, not for the whole of open(): an answer that trickles
    // in may take longer in total.
    timeval limit{kStepSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    // The port is picked at connect, per destination: many thousands of
    // clients from one source address do not run out of ports.
    ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // The port stays 0, which leaves the choice to the system.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        return fail("bind " + source + ": " + std::strerror(errno));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return fail(std::string("connect: ") + std::strerror(errno));

    ssl_ = SSL_new(tls.get());
    // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, so drop() has to
    // close fd_ itself.
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1)
        return fail("TLS handshake: " + sslError());
    if (!send(kUpgrade))
        return;
    std::string answer;
    char buffer[1024];
    // The answer may come in pieces, even with the blank line split between two reads, so the
    // whole text is searched each time.
    while (answer.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0)
            return fail("no upgrade answer: " + sslError());
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    // Kept before the status is judged, so a test can still read the headers of a refusal after
    // fail(). The 4 keeps the blank line itself.
    upgradeAnswer_ = answer.substr(0, answer.find("\r\n\r\n") + 4);
    if (answer.rfind("HTTP/1.1 101", 0) != 0)
        return fail("upgrade refused: " + answer.substr(0, answer.find("\r\n")));
}

RawWsClient::~RawWsClient() {
    drop();
}

// The source is left with a null ssl_ and an fd_ of -1, so its destructor releases nothing that
// now belongs here.
RawWsClient::RawWsClient(RawWsClient&& other) noexcept
    : ssl_(std::exchange(other.ssl_, nullptr)), fd_(std::exchange(other.fd_, -1)),
      error_(std::move(other.error_)), upgradeAnswer_(std::move(other.upgradeAnswer_)) {}

// The connection held so far is dropped first. Without the self check, that would end the very
// connection to be kept.
RawWsClient& RawWsClient::operator=(RawWsClient&& other) noexcept {
    if (this != &other) {
        drop();
        ssl_ = std::exchange(other.ssl_, nullptr);
        fd_ = std::exchange(other.fd_, -1);
        error_ = std::move(other.error_);
        upgradeAnswer_ = std::move(other.upgradeAnswer_);
    }
    return *this;
}

// An empty view writes nothing and just tells whether the connection still stands. After a failed
// write fail() has made ssl_ null, so later calls return false at once and error() keeps the first
// reason.
bool RawWsClient::send(std::string_view bytes) {
    while (ssl_ && !bytes.empty()) {
        int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) {
            fail("write: " + sslError());
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ssl_ != nullptr;
}

// The length takes the shortest form, most significant byte first, with the mask bit 0x80 set
// beside it. A payload of 5 bytes gives 0x85; 300 bytes give 0xFE 0x01 0x2C; 65536 bytes give 0xFF
// and eight length bytes. The opcode is not checked, so reserved ones can be sent too.
std::string RawWsClient::frame(std::uint8_t opcode, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xff));
    }
    // A fixed key makes the same payload give the same bytes on every run.
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(key, 4);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return out;
}

// May be called repeatedly, as each handle is reset once released. error_ is left alone, so a
// client dropped by its test is not ok() yet has no new error.
void RawWsClient::drop() {
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void RawWsClient::fail(std::string why) {
    error_ = std::move(why);
    drop();
}

} // namespace testsupport
