/*
 * Performs one HTTP GET over TLS on a blocking socket, with control over how much is read and how
 * the connection ends. The constructor connects and sends the request, recording a connection
 * failure in error_; a non-null ssl_ marks a usable connection. readHead must come before the body
 * readers, as it splits the first bytes into head_ and body_, which readBody and readToEnd then
 * extend. cut() and fail() drop the connection but keep what was read.
 */
#include "support/raw_download.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

namespace {

// No step waits longer; a relay that hangs fails the step, not the whole run.
constexpr int kStepSeconds = 120;

std::string lower(std::string text) {
    for (char& ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

} // namespace

RawDownload::RawDownload(const std::string& endpoint, const std::string& target,
                         const std::vector<std::string>& headers, int receiveBuffer) {
    open(endpoint, target, headers, receiveBuffer);
}

void RawDownload::open(const std::string& endpoint, const std::string& target,
                       const std::vector<std::string>& headers, int receiveBuffer) {
    // Only the port is taken from the endpoint: "localhost:8443" gives 8443, and no colon gives
    // 443. Parsing comes before the socket exists, so a throw from stoi leaks nothing.
    const auto colon = endpoint.rfind(':');
    const int port = colon == std::string::npos ? 443 : std::stoi(endpoint.substr(colon + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return fail(std::string("socket: ") + std::strerror(errno));
    timeval limit{kStepSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Set before connect because TCP agrees its window scale in the handshake. It is read back
    // below since the system may change it; Linux doubles the request.
    if (receiveBuffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    socklen_t size = sizeof receiveBuffer_;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, &size);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return fail(std::string("connect: ") + std::strerror(errno));
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) {
        char text[256] = {};
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return fail(std::string("TLS handshake: ") + text);
    }
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& h : headers)
        request += h + "\r\n";
    request += "\r\n";
    std::string_view rest = request;
    while (!rest.empty()) {
        const int n = SSL_write(ssl_, rest.data(), static_cast<int>(rest.size()));
        if (n <= 0)
            return fail("write failed");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

RawDownload::~RawDownload() {
    // SSL_set_fd leaves ownership of the descriptor here, so SSL_free does not close it. After
    // cut() or fail() both are already reset and only ctx_ can be left.
    if (ssl_)
        SSL_free(ssl_);
    if (ctx_)
        SSL_CTX_free(ctx_);
    if (fd_ >= 0)
        ::close(fd_);
}

bool RawDownload::readSome(std::string& into, bool& cleanEnd) {
    if (!ssl_)
        return false;
    char buffer[16384];
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n <= 0) {
        // Only a TLS close notification counts as a clean end; a reset, a timeout or a bare TCP
        // close does not.
        cleanEnd = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
        return false;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

int RawDownload::readHead() {
    std::string got;
    bool clean = false;
    while (got.find("\r\n\r\n") == std::string::npos) {
        if (!readSome(got, clean))
            return 0;
    }
    const auto end = got.find("\r\n\r\n") + 4;
    head_ = got.substr(0, end);
    // Body bytes that arrived in the same read as the head are kept; they can already exceed the
    // total later given to readBody.
    body_ = got.substr(end);
    // The length check keeps the three digits in range: "HTTP/1.1 206" is exactly 12 long.
    if (head_.rfind("HTTP/1.1 ", 0) != 0 || head_.size() < 12)
        return 0;
    return std::stoi(head_.substr(9, 3));
}

std::string RawDownload::header(const std::string& name) const {
    const std::string want = lower(name) + ":";
    // Starts after the status line, and the first match wins: asking for "content-range" finds
    // "Content-Range: bytes 0-9/100" and gives "bytes 0-9/100".
    for (std::size_t at = head_.find("\r\n"); at != std::string::npos;) {
        const auto start = at + 2;
        at = head_.find("\r\n", start);
        if (at == std::string::npos)
            break;
        const auto line = head_.substr(start, at - start);
        if (lower(line.substr(0, want.size())) == want) {
            auto value = line.substr(want.size());
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
    }
    return {};
}

std::size_t RawDownload::readBody(std::size_t total) {
    while (body_.size() < total && ssl_) {
        // Never past `total`: what the test has not read stays unread.
        char buffer[16384];
        const int want =
            static_cast<int>(std::min<std::size_t>(sizeof buffer, total - body_.size()));
        const int n = SSL_read(ssl_, buffer, want);
        if (n <= 0)
            break;
        body_.append(buffer, static_cast<std::size_t>(n));
    }
    return body_.size();
}

bool RawDownload::readToEnd() {
    bool clean = false;
    while (readSome(body_, clean)) {
    }
    return clean;
}

void RawDownload::cut() {
    if (fd_ < 0)
        return;
    // Linger on with a zero time makes close() send a reset and drop unsent data, in place of the
    // normal FIN.
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
    fd_ = -1;
    if (ssl_) {
        // SSL_free sends no close notification, and the null pointer makes later reads stop at
        // once.
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
}

void RawDownload::fail(std::string why) {
    // Callers build `why` before this runs, so closing the socket cannot change the errno they
    // report.
    error_ = std::move(why);
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace testsupport
