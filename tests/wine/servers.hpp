// What the native server host tells the Windows test program: the names of the
// environment variables that carry each server's address and files, and the
// credentials its proxies expect. Shared by both sides so they cannot drift.
#pragma once

namespace winetest {

// "localhost:PORT" of the real relay, and its development CA (a Windows path).
inline constexpr const char* relayVar = "FERROVANE_TEST_RELAY";
inline constexpr const char* relayCaVar = "FERROVANE_TEST_RELAY_CA";
// "localhost:PORT" of nginx (gzip on), its CA, and the folder it serves.
inline constexpr const char* webVar = "FERROVANE_TEST_WEB";
inline constexpr const char* webCaVar = "FERROVANE_TEST_WEB_CA";
inline constexpr const char* webRootVar = "FERROVANE_TEST_WEB_ROOT";
// "localhost:PORT" of nginx with a certificate for another host name, and its CA.
inline constexpr const char* wrongHostVar = "FERROVANE_TEST_WRONG_HOST";
inline constexpr const char* wrongHostCaVar = "FERROVANE_TEST_WRONG_HOST_CA";
// "localhost:PORT" of a server whose answer stops short of its Content-Length
// (trusted through the web CA).
inline constexpr const char* cutVar = "FERROVANE_TEST_CUT";
// "127.0.0.1:PORT" of tinyproxy (HTTP CONNECT with Basic auth) and of microsocks.
inline constexpr const char* httpProxyVar = "FERROVANE_TEST_HTTP_PROXY";
inline constexpr const char* socksProxyVar = "FERROVANE_TEST_SOCKS_PROXY";

inline constexpr const char* proxyUser = "ferro";
inline constexpr const char* proxyPassword = "s3cret";

// Sizes of the files nginx serves, and the length a cut answer announces.
inline constexpr unsigned long textSize = 1024 * 1024 + 3;
inline constexpr unsigned long binarySize = 3 * 1024 * 1024 + 17;
inline constexpr unsigned long cutAnnounced = 100000;

} // namespace winetest
