// A connected socket as the system knows it: a descriptor on Linux, a SOCKET handle
// (pointer-sized) on Windows. libcurl hands one over; Asio takes it from there.
#pragma once

#include <cstdint>

namespace platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t; // SOCKET
inline constexpr NativeSocket invalidSocket = ~NativeSocket(0);
#else
using NativeSocket = int;
inline constexpr NativeSocket invalidSocket = -1;
#endif

int closeSocket(NativeSocket socket);

// Whether the socket's own address is IPv6 (else IPv4).
bool isIpv6(NativeSocket socket);

} // namespace platform
