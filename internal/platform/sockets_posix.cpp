/*
 * Closes a descriptor and reads its local address family through the POSIX socket calls.
 */
#include "platform/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace platform {

int closeSocket(NativeSocket socket) {
    return ::close(socket);
}

// False also when getsockname fails, so a closed or invalid descriptor looks like IPv4 to the
// caller.
bool isIpv6(NativeSocket socket) {
    // sockaddr_storage is large enough for an address of either family.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    return ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
           local.ss_family == AF_INET6;
}

} // namespace platform
