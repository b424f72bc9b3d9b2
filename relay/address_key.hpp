// The unit the relay counts connections, channels and log lines by: one IPv4
// address, or one IPv6 /64 (a single customer's network is at least that large,
// so per-address counting of IPv6 would be no limit at all).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

namespace relay {

// "192.0.2.7" for IPv4 (also IPv4-mapped IPv6), "2001:db8:1:2::/64" for IPv6.
std::string addressKey(const boost::asio::ip::address& address);
// The same for an address in text; text that is no address is its own key.
std::string addressKey(std::string_view address);

} // namespace relay
