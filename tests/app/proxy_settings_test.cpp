// Windows' proxy settings as libcurl is given them: the per-protocol forms, the bypass
// list's patterns, and what has no equivalent.
#include "app/proxy_settings.hpp"

#include <gtest/gtest.h>

namespace {

TEST(WindowsProxyText, becomesTheProxyAndBypassListOfAnHttpsRequest) {
    const struct {
        const char* proxy;
        const char* bypass;
        app::ProxySettings expected;
    } cases[] = {
        {"", "", {}},
        {"proxy.example:3128", "", {"http://proxy.example:3128", ""}},
        {"http=web:80;https=secure:8443", "", {"http://secure:8443", ""}},
        {"http=web:80", "", {}}, // nothing for HTTPS: a direct connection
        {"socks=gate:1080", "", {"socks4a://gate:1080", ""}},
        {"https=secure:8443;socks=gate:1080", "", {"http://secure:8443", ""}},
        {"https=socks5h://gate:1080", "", {"socks5h://gate:1080", ""}},
        {" proxy:8080 ", "<local>", {"http://proxy:8080", "localhost,127.0.0.1,::1"}},
        {"proxy:8080",
         "*.corp.example; intranet ;10.*;relay.example",
         {"http://proxy:8080", "corp.example,intranet,relay.example"}},
        {"proxy:8080",
         "*.corp.example;<local>",
         {"http://proxy:8080", "corp.example,localhost,127.0.0.1,::1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::fromWindowsProxyText(c.proxy, c.bypass), c.expected)
            << "proxy \"" << c.proxy << "\" bypass \"" << c.bypass << "\"";
    }
}

} // namespace
