// Which connections, channels and log lines the relay counts together.
#include "relay/address_key.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AddressKey, ipv4PerAddressAndIpv6PerSlash64) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:192.0.2.7", "192.0.2.7"}, // IPv4 seen through a dual-stack socket
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"2001:db8::", "2001:db8::/64"},
        {"::1", "::/64"},
        {"fe80::1:2:3:4", "fe80::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& [address, key] : cases)
        EXPECT_EQ(relay::addressKey(std::string_view(address)), key) << address;
}

} // namespace
