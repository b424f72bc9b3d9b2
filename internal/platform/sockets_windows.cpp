/*
 * Does its work through Winsock, casting the header's integer back to SOCKET.
 */
#include "platform/sockets.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace platform {

// A SOCKET is not a C runtime descriptor, so it needs closesocket; a failure is reported through
// WSAGetLastError(), not errno.
int closeSocket(NativeSocket socket) {
    return ::closesocket(static_cast<SOCKET>(socket));
}

// A failed getsockname gives false, the same answer as for IPv4.
bool isIpv6(NativeSocket socket) {
    sockaddr_storage local{};
    int length = sizeof local;
    return ::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&local),
                         &length) == 0 &&
           local.ss_family == AF_INET6;
}

} // namespace platform
