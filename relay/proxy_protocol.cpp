/*
 * Decodes a version 2 PROXY header from bytes already in memory and reports failures as error
 * codes in the returned structs. proxyHeaderSize validates the fixed part and works out the total
 * length; parseProxyHeader runs the same checks again, then uses the command and the address
 * family to decide whether there is a client endpoint to extract. The one lasting object is the
 * error category behind the codes.
 */
#include "relay/proxy_protocol.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace relay {

namespace {

constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

constexpr std::uint8_t kCommandLocal = 0x0;
constexpr std::uint8_t kCommandProxy = 0x1;
// Address family in the high four bits, transport in the low four.
constexpr std::uint8_t kTcpOverIpv4 = 0x11;
constexpr std::uint8_t kTcpOverIpv6 = 0x21;
// Source and destination address, source and destination port.
constexpr std::size_t kIpv4Addresses = 4 + 4 + 2 + 2;
// The sums are 12 and 36 bytes. They are minimums: a longer body is accepted and the rest of it
// ignored.
constexpr std::size_t kIpv6Addresses = 16 + 16 + 2 + 2;

class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "proxy header"; }
    std::string message(int value) const override {
        switch (static_cast<ProxyHeaderError>(value)) {
        case ProxyHeaderError::truncated:
            return "PROXY header cut short";
        case ProxyHeaderError::bad_signature:
            return "no PROXY header";
        case ProxyHeaderError::text_form:
            return "PROXY header in the text form (version 1)";
        case ProxyHeaderError::bad_version:
            return "PROXY header of an unknown version";
        case ProxyHeaderError::bad_command:
            return "PROXY header with an unknown command";
        case ProxyHeaderError::unsupported_address:
            return "PROXY header for something other than TCP over IPv4 or IPv6";
        case ProxyHeaderError::too_long:
            return "PROXY header too long";
        case ProxyHeaderError::short_address:
            return "PROXY header too short for its addresses";
        }
        // Reached for a number that is none of the enumerators, which an error code can still
        // carry.
        return "bad PROXY header";
    }
};

std::uint16_t bigEndian16(const std::uint8_t* p) {
    // The bytes are promoted to int before the shift, so the high one is not lost: 0x01 0x2C gives
    // 256 + 44 = 300. Two bytes must be readable at `p`.
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

} // namespace

const std::error_category& proxyHeaderCategory() {
    // Error categories are compared by address, so there must be just one instance.
    static const Category category;
    return category;
}

std::error_code make_error_code(ProxyHeaderError e) {
    // With the is_error_code_enum specialisation in the header, this lets a bare ProxyHeaderError
    // convert to std::error_code in the returns below. The enumerators start at 1 because 0 means
    // success.
    return {static_cast<int>(e), proxyHeaderCategory()};
}

ProxyHeaderSize proxyHeaderSize(std::span<const std::uint8_t> fixed) {
    constexpr std::array<std::uint8_t, 5> textForm = {'P', 'R', 'O', 'X', 'Y'};
    // Tested before the length, so a short buffer that starts with the text form is reported as
    // such and not as truncated.
    if (fixed.size() >= textForm.size() &&
        std::equal(textForm.begin(), textForm.end(), fixed.begin()))
        return {ProxyHeaderError::text_form};
    if (fixed.size() < kProxyFixedSize)
        return {ProxyHeaderError::truncated};
    if (!std::equal(kSignature.begin(), kSignature.end(), fixed.begin()))
        return {ProxyHeaderError::bad_signature};
    // The version is the high half of this byte; parseProxyHeader reads the command from the low
    // half.
    if ((fixed[12] >> 4) != 2)
        return {ProxyHeaderError::bad_version};
    const std::size_t body = bigEndian16(&fixed[14]);
    // Caps the whole header at 16 + 512 = 528 bytes, the size of ProxyHeaderReader's buffer, so
    // its second read stays inside.
    if (body > kProxyMaxBody)
        return {ProxyHeaderError::too_long};
    return {{}, kProxyFixedSize + body};
}

ProxyHeader parseProxyHeader(std::span<const std::uint8_t> bytes) {
    const auto size = proxyHeaderSize(bytes);
    if (size.error)
        return {size.error};
    if (bytes.size() < size.size)
        return {ProxyHeaderError::truncated};
    const std::uint8_t command = bytes[12] & 0x0F;
    const std::size_t body = size.size - kProxyFixedSize;
    // Decided before the family byte is looked at, so a LOCAL header passes with any family and a
    // body of any permitted length.
    if (command == kCommandLocal)
        return {{}, size.size, std::nullopt}; // whatever addresses it carries are ignored
    if (command != kCommandProxy)
        return {ProxyHeaderError::bad_command};

    const std::uint8_t* a = bytes.data() + kProxyFixedSize;
    using namespace boost::asio::ip;
    switch (bytes[13]) {
    case kTcpOverIpv4: {
        if (body < kIpv4Addresses)
            return {ProxyHeaderError::short_address};
        address_v4::bytes_type ip;
        std::copy_n(a, ip.size(), ip.begin());
        // The source port follows both 4-byte addresses, hence offset 8; the destination is
        // skipped.
        return {{}, size.size, tcp::endpoint(address_v4(ip), bigEndian16(a + 8))};
    }
    case kTcpOverIpv6: {
        if (body < kIpv6Addresses)
            return {ProxyHeaderError::short_address};
        address_v6::bytes_type ip;
        std::copy_n(a, ip.size(), ip.begin());
        // Two 16-byte addresses put the port at offset 32. An IPv4-mapped source is returned as it
        // stands; ProxyHeaderReader unmaps it.
        return {{}, size.size, tcp::endpoint(address_v6(ip), bigEndian16(a + 32))};
    }
    default:
        return {ProxyHeaderError::unsupported_address};
    }
}

} // namespace relay
