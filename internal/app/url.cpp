/*
 * Splits a host:port endpoint into the name and port to connect to, and builds the two kinds of
 * URL from it.
 */
#include "app/url.hpp"

#include "httptext/segment.hpp"

namespace app {

// An IPv6 address loses its brackets too: "[::1]:443" gives "::1".
std::string Url::hostname() const {
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    const auto colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

// A colon inside brackets belongs to the address, so "[::1]" has no port and gives "443", while
// "[::1]:8443" gives "8443".
std::string Url::port() const {
    const auto close = host.rfind(']');
    const auto colon = host.rfind(':');
    if (colon == std::string::npos || (close != std::string::npos && colon < close))
        return "443";
    return host.substr(colon + 1);
}

Url endpointUrl(std::string_view endpoint) {
    Url u;
    u.host = std::string(endpoint);
    return u;
}

std::string downloadUrl(std::string_view endpoint, std::string_view key,
                        std::string_view fileName) {
    std::string url = "https://";
    url.append(endpoint).append("/download/");
    url.append(httptext::encodeSegment(key)).append("/").append(httptext::encodeSegment(fileName));
    return url;
}

} // namespace app
