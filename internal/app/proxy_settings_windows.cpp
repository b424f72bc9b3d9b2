/*
 * Reads the current user's fixed proxy and bypass list from WinHTTP, converts them to UTF-8 and
 * lets fromWindowsProxyText interpret them. A failed query or a missing proxy string gives empty
 * settings.
 */
#include "app/proxy_settings.hpp"

#include <windows.h>
#include <winhttp.h>

namespace app {

namespace {

std::string utf8(const wchar_t* text) {
    if (!text)
        return {};
    // With length -1 the size counts the NUL: "ab" gives 3. On failure it is 0, and the one-byte
    // string below shrinks to empty.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

struct IeProxyConfig : WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
    IeProxyConfig() : WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{} {}
    ~IeProxyConfig() {
        GlobalFree(lpszAutoConfigUrl);
        GlobalFree(lpszProxy);
        GlobalFree(lpszProxyBypass);
    }
    // A copy would free the same strings twice.
    IeProxyConfig(const IeProxyConfig&) = delete;
    IeProxyConfig& operator=(const IeProxyConfig&) = delete;
};

} // namespace

ProxySettings systemProxySettings() {
    IeProxyConfig config;
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config) || !config.lpszProxy)
        return {};
    return fromWindowsProxyText(utf8(config.lpszProxy), utf8(config.lpszProxyBypass));
}

} // namespace app
