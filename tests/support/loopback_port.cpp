#include "support/loopback_port.hpp"

#include "support/tcp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

using Socket = TcpSocket;

sockaddr_in loopback(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

} // namespace

unsigned short freeLoopbackPort() {
    Socket s;
    // Port 0 makes bind pick an unused port, which getsockname then writes back into addr.
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (s.fd() < 0 || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot find a free loopback port");
    return ntohs(addr.sin_port);
}

bool acceptsOnLoopback(unsigned short port) {
    Socket s;
    const sockaddr_in addr = loopback(port);
    // A successful probe is a real connection that the server sees.
    return s.fd() >= 0 &&
           ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

} // namespace testsupport
