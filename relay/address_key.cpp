/*
 * Reduces an address to the text it is counted under; the text overload parses and leaves the rest
 * to the binary one.
 */
#include "relay/address_key.hpp"

namespace relay {

namespace asio = boost::asio;

std::string addressKey(const asio::ip::address& address) {
    if (address.is_v4())
        return address.to_string();
    auto v6 = address.to_v6();
    // Has to come before the masking below: the first 8 bytes of every mapped address are zero, so
    // all IPv4 clients would share "::/64".
    if (v6.is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i)
        bytes[i] = 0;
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string addressKey(std::string_view address) {
    boost::system::error_code ec;
    auto parsed = asio::ip::make_address(std::string(address), ec);
    if (ec)
        return std::string(address);
    return addressKey(parsed);
}

} // namespace relay
