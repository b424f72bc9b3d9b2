// Which proxy an HTTPS request to the relay goes through, for both connections (the
// WebSocket's tunnel and the download), so that they always take the same way.
// The environment comes first: https_proxy / HTTPS_PROXY, else all_proxy / ALL_PROXY,
// with no_proxy / NO_PROXY exemptions, as for any HTTPS client. Where it names none, the
// proxy the system itself is configured with: on Windows the current user's Internet
// settings (a fixed proxy and its bypass list; an automatic configuration script is not
// run). Linux has no system-wide setting beyond the environment.
#pragma once

#include <curl/curl.h>
#include <string>
#include <string_view>

namespace app {

struct ProxySettings {
    std::string proxy;   // a libcurl proxy URL; empty for a direct connection
    std::string noProxy; // libcurl's no-proxy list
    bool operator==(const ProxySettings&) const = default;
};

ProxySettings proxySettings();

// Gives the handle exactly these settings (an empty proxy means none, not libcurl's own
// reading of the environment).
CURLcode applyProxy(CURL* handle, const ProxySettings& settings);

// The system's own setting; empty where there is none.
ProxySettings systemProxySettings();

// Windows' form of a proxy setting: "host:port" for every protocol, or per protocol
// "http=host:port;https=host:port;socks=host:port"; a bypass list of names and
// "*.suffix" patterns separated by ";", with "<local>" for names without a dot.
ProxySettings fromWindowsProxyText(std::string_view proxy, std::string_view bypass);

} // namespace app
