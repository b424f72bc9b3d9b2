// The binary PROXY protocol header (version 2) that a load balancer puts in
// front of the bytes it forwards, naming the client it took the connection
// from. Pure parsing: the caller reads exactly kProxyFixedSize bytes, asks
// proxyHeaderSize how many the whole header takes, reads the rest and parses
// it, so nothing behind the header (the TLS handshake) is ever consumed.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

namespace relay {

// Signature, version and command, family and transport, length.
inline constexpr std::size_t kProxyFixedSize = 16;
// Addresses and TLVs; far more than any balancer sends for TCP.
inline constexpr std::size_t kProxyMaxBody = 512;

enum class ProxyHeaderError {
    truncated = 1,       // fewer bytes than the header says it has
    bad_signature,       // not a PROXY header at all
    text_form,           // version 1 ("PROXY TCP4 ..."), not accepted
    bad_version,         // signature right, version other than 2
    bad_command,         // neither LOCAL nor PROXY
    unsupported_address, // PROXY for anything but TCP over IPv4 or IPv6
    too_long,            // length beyond kProxyMaxBody
    short_address,       // length too small for the family's addresses
};

const std::error_category& proxyHeaderCategory();
std::error_code make_error_code(ProxyHeaderError e);

// The whole header's size in bytes, from its first kProxyFixedSize bytes.
struct ProxyHeaderSize {
    std::error_code error;
    std::size_t size = 0;
};
ProxyHeaderSize proxyHeaderSize(std::span<const std::uint8_t> fixed);

struct ProxyHeader {
    std::error_code error;
    std::size_t size = 0; // bytes the header took; the stream goes on after them
    // The client's address and port; none for LOCAL (the balancer speaking for
    // itself, e.g. a health check): the socket's own peer stands.
    std::optional<boost::asio::ip::tcp::endpoint> source = std::nullopt;
};
// Parses a header from the start of `bytes`; bytes past it are not looked at.
ProxyHeader parseProxyHeader(std::span<const std::uint8_t> bytes);

} // namespace relay

template <> struct std::is_error_code_enum<relay::ProxyHeaderError> : std::true_type {};
