// An IPv4 TCP socket descriptor that closes itself: the one owner the test helpers
// that speak to loopback servers by hand share.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

class TcpSocket {
public:
    TcpSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~TcpSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

} // namespace testsupport
