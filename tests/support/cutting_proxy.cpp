#include "support/cutting_proxy.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <limits>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr std::uint64_t kNoCut = std::numeric_limits<std::uint64_t>::max();

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// A connection that ends with a reset, not an orderly close: as a network that fails.
void reset(int fd) {
    const linger abrupt{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    (void)::shutdown(fd, SHUT_RDWR);
}

int connectTo(const std::string& hostPort) {
    const auto colon = hostPort.rfind(':');
    if (colon == std::string::npos)
        return -1;
    const std::string host = hostPort.substr(0, colon);
    const std::string port = hostPort.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (auto* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        // A small window toward the server: what it has sent and the client has not
        // yet got stays little, so that a cut costs the server little to send again,
        // as on a real line, not the megabytes loopback's buffers would hold.
        const int window = 64 * 1024;
        if (fd >= 0)
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

} // namespace

struct CuttingProxy::Tunnel {
    int client = -1;
    int server = -1;
};

CuttingProxy::CuttingProxy(std::vector<Cut> schedule) : schedule_(std::move(schedule)) {
    for (const auto& cut : schedule_)
        if (cut.after < kBulkBytes)
            throw std::invalid_argument("a cut must come after the tunnel is bulk");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the cutting proxy cannot listen");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

CuttingProxy::~CuttingProxy() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const int fd : open_)
            (void)::shutdown(fd, SHUT_RDWR);
    }
    (void)::shutdown(listener_, SHUT_RDWR); // wakes the accept
    acceptor_.join();
    ::close(listener_);
    // No thread is added once the acceptor has ended.
    for (auto& thread : threads_)
        thread.join();
}

std::size_t CuttingProxy::cutsMade() const {
    std::lock_guard lock(mutex_);
    return cutsMade_;
}

std::size_t CuttingProxy::tunnels() const {
    std::lock_guard lock(mutex_);
    return tunnels_;
}

void CuttingProxy::acceptLoop() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (stopping_) {
            if (client >= 0)
                ::close(client);
            return;
        }
        if (client < 0)
            continue;
        ++tunnels_;
        open_.push_back(client); // so that the destructor can end it even before its CONNECT
        threads_.emplace_back([this, client] { serve(client); });
    }
}

void CuttingProxy::serve(int client) {
    // The request head: "CONNECT host:port HTTP/1.1", headers, an empty line. Read a
    // byte at a time so that nothing of the tunnel's own bytes is taken with it.
    std::string head;
    char c = 0;
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos &&
           ::recv(client, &c, 1, 0) == 1)
        head.push_back(c);
    Tunnel tunnel{client, -1};
    const auto blank = head.find(' ');
    const auto second = head.find(' ', blank + 1);
    if (head.rfind("CONNECT ", 0) == 0 && second != std::string::npos)
        tunnel.server = connectTo(head.substr(blank + 1, second - blank - 1));
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || tunnel.server < 0) {
            if (tunnel.server >= 0)
                ::close(tunnel.server);
            const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
            (void)sendAll(client, refused.data(), refused.size());
            std::erase(open_, client);
            ::close(client);
            return;
        }
        open_.push_back(tunnel.server);
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (sendAll(client, established.data(), established.size())) {
        std::thread up([&tunnel] {
            char buffer[16384];
            for (;;) {
                const ssize_t got = ::recv(tunnel.client, buffer, sizeof buffer, 0);
                if (got <= 0 || !sendAll(tunnel.server, buffer, static_cast<std::size_t>(got)))
                    break;
            }
            (void)::shutdown(tunnel.server, SHUT_WR);
        });
        pumpDown(tunnel);
        up.join();
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, tunnel.client);
    std::erase(open_, tunnel.server);
    ::close(tunnel.client);
    ::close(tunnel.server);
}

std::uint64_t CuttingProxy::cutFor(std::size_t n) const {
    for (const auto& cut : schedule_)
        if (cut.tunnel == n)
            return cut.after;
    return kNoCut;
}

void CuttingProxy::pumpDown(Tunnel& tunnel) {
    char buffer[16384];
    std::uint64_t down = 0;
    std::uint64_t cutAt = kNoCut;
    bool bulk = false;
    for (;;) {
        const ssize_t got = ::recv(tunnel.server, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        auto size = static_cast<std::uint64_t>(got);
        if (!bulk && down + size > kBulkBytes) {
            bulk = true;
            std::lock_guard lock(mutex_);
            cutAt = cutFor(bulkTunnels_++);
        }
        const bool cutting = cutAt != kNoCut && down + size >= cutAt;
        if (cutting)
            size = cutAt - down;
        if (!sendAll(tunnel.client, buffer, static_cast<std::size_t>(size)))
            break;
        down += size;
        if (cutting) {
            // The client gets every byte up to the cut, then the end of the stream in
            // the middle of the answer. The server's bytes that were on their way
            // are lost, as on a line that fails, and only then is its side reset: so
            // every write of the server's that held a byte the client got is complete.
            (void)::shutdown(tunnel.client, SHUT_RDWR);
            for (std::uint64_t lost = 0; lost < kLostBytes;) {
                const ssize_t more = ::recv(tunnel.server, buffer, sizeof buffer, 0);
                if (more <= 0)
                    break;
                lost += static_cast<std::uint64_t>(more);
            }
            reset(tunnel.server);
            std::lock_guard lock(mutex_);
            ++cutsMade_;
            return;
        }
    }
    (void)::shutdown(tunnel.client, SHUT_WR);
}

} // namespace testsupport
