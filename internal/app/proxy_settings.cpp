/*
 * Chooses the proxy for a connection and hands it to a curl handle. The environment is asked
 * first, and the system's setting only when no proxy variable has a value. fromWindowsProxyText
 * turns Windows' proxy and bypass texts into the URL and comma-separated list that libcurl reads.
 * No state is kept, so each call to proxySettings looks again.
 */
#include "app/proxy_settings.hpp"

#include "httptext/header_syntax.hpp"

#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace app {

namespace {

// A variable set to nothing counts as unset, so the search goes on to the next name. The pointer
// belongs to the environment; proxySettings copies the text into a string at once.
const char* envFirst(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (const char* v = std::getenv(name); v && *v)
            return v;
    return nullptr;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const auto end = text.find_first_of(separators);
        if (auto part = httptext::trimWhitespace(text.substr(0, end)); !part.empty())
            parts.push_back(part);
        // npos + 1 wraps to 0, so without this exit the last part would never be removed and the
        // loop would not end.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return parts;
}

} // namespace

ProxySettings proxySettings() {
    if (const char* proxy = envFirst({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})) {
        const char* noProxy = envFirst({"no_proxy", "NO_PROXY"});
        return {proxy, noProxy ? noProxy : ""};
    }
    return systemProxySettings();
}

CURLcode applyProxy(CURL* handle, const ProxySettings& settings) {
    // "" switches libcurl's own reading of the environment off: the decision is ours.
    if (auto rc = curl_easy_setopt(handle, CURLOPT_PROXY, settings.proxy.c_str()); rc != CURLE_OK)
        return rc;
    return curl_easy_setopt(handle, CURLOPT_NOPROXY,
                            settings.noProxy.empty() ? nullptr : settings.noProxy.c_str());
}

ProxySettings fromWindowsProxyText(std::string_view proxy, std::string_view bypass) {
    ProxySettings settings;
    std::string_view every, https, socks;
    for (const auto entry : split(proxy, "; \t\r\n")) {
        const auto equals = entry.find('=');
        // A bare entry serves every protocol; of several, the last wins.
        if (equals == std::string_view::npos) {
            every = entry;
            continue;
        }
        const auto scheme = entry.substr(0, equals);
        const auto address = entry.substr(equals + 1);
        if (scheme == "https")
            https = address;
        else if (scheme == "socks")
            socks = address;
    }
    // A value that already names its scheme is taken as it stands.
    const auto withScheme = [](std::string_view scheme, std::string_view address) {
        return address.find("://") == std::string_view::npos
                   ? std::string(scheme) + "://" + std::string(address)
                   : std::string(address);
    };
    if (!https.empty())
        settings.proxy = withScheme("http", https);
    else if (!every.empty())
        settings.proxy = withScheme("http", every);
    else if (!socks.empty())
        settings.proxy = withScheme("socks4a", socks); // what Windows means by "socks"
    if (settings.proxy.empty())
        return settings;

    std::string list;
    const auto add = [&list](std::string_view name) {
        if (!list.empty())
            list += ',';
        list += name;
    };
    for (auto entry : split(bypass, "; \t\r\n")) {
        if (entry == "<local>") {
            add("localhost");
            add("127.0.0.1");
            add("::1");
            continue;
        }
        // Stripped before the wildcard test below, or "*.example.com" would be dropped; "10.*"
        // still is.
        if (entry.starts_with("*."))
            entry.remove_prefix(2); // libcurl exempts a name's subdomains by itself
        if (entry.find_first_of("*?") != std::string_view::npos)
            continue; // no way to say other patterns to libcurl
        add(entry);
    }
    settings.noProxy = list;
    return settings;
}

} // namespace app
