/*
 * Makes one HTTP request over a plain loopback socket and splits the reply into status, headers
 * and body. plainExchange reads until the connection ends, and only then looks for the blank line
 * and undoes chunked coding; plainGet builds a request for it, and queryEscape prepares text for
 * the target. A failed connection or a reply without a complete head leaves the status at 0.
 */
#include "support/plain_http.hpp"

#include "support/tcp_socket.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

using Socket = TcpSocket;

// A body in chunked transfer coding, decoded; what is malformed ends it.
std::string dechunk(const std::string& body) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto line = body.find("\r\n", at);
        if (line == std::string::npos)
            return out;
        const auto size = std::strtoul(body.substr(at, line - at).c_str(), nullptr, 16);
        if (size == 0 || line + 2 + size > body.size())
            return out;
        out.append(body, line + 2, size);
        // Steps over the CRLF after the data. With the lines "4", "Wiki" and "0", the first size
        // line ends at 1, 4 bytes are copied from offset 3, and the next size is read at 9, where
        // 0 ends the loop.
        at = line + 2 + size + 2;
    }
}

bool chunked(const std::string& headers) {
    std::string lower;
    for (char c : headers)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("transfer-encoding: chunked") != std::string::npos;
}

} // namespace

PlainAnswer plainExchange(unsigned short port, const std::string& request,
                          std::chrono::seconds limit) {
    PlainAnswer answer;
    Socket s;
    if (s.fd() < 0)
        return answer;
    // The limit covers each single wait, not the exchange as a whole.
    timeval wait{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return answer;
    for (std::size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that could end the test process.
        const auto n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may answer and close before taking it all
        sent += static_cast<std::size_t>(n);
    }
    std::string all;
    char buffer[16384];
    for (;;) {
        // Close, error and timeout all end the loop, and what came before is still parsed.
        const auto n = ::recv(s.fd(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = all.find("\r\n\r\n");
    if (end == std::string::npos || all.rfind("HTTP/1.", 0) != 0)
        return answer;
    answer.headers = all.substr(0, end);
    answer.body = all.substr(end + 4);
    if (chunked(answer.headers))
        answer.body = dechunk(answer.body);
    // "HTTP/1.1 200 OK" has its code at offset 9.
    answer.status = std::atoi(all.substr(9, 3).c_str());
    return answer;
}

PlainAnswer plainGet(unsigned short port, const std::string& target) {
    return plainExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(port) + "\r\nConnection: close\r\n\r\n");
}

std::string queryEscape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two digits and the terminating zero: a space becomes %20.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

} // namespace testsupport
