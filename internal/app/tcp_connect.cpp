/*
 * Has libcurl make a TCP connection, through a proxy tunnel where one applies, then takes the
 * socket out of it for the caller. SocketKeeper and closeSocket carry that handover: libcurl
 * closes sockets through the callback, which spares the one marked to keep. A failure comes back
 * in the result's failure field, with the socket left invalid.
 */
#include "app/tcp_connect.hpp"

#include "app/curl_global.hpp"
#include "app/proxy_settings.hpp"

#include <curl/curl.h>
#include <memory>

namespace app {
namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// curl must not close the socket it hands over; everything else it may close.
struct SocketKeeper {
    curl_socket_t keep = CURL_SOCKET_BAD;
};

int closeSocket(void* clientp, curl_socket_t fd) {
    auto* keeper = static_cast<SocketKeeper*>(clientp);
    if (fd == keeper->keep)
        return 0;
    return platform::closeSocket(static_cast<platform::NativeSocket>(fd));
}

} // namespace

TcpConnection connectTcp(const std::string& host, const std::string& port,
                         std::chrono::steady_clock::time_point deadline) {
    TcpConnection result;
    ensureCurlGlobal();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        result.failure = {std::make_error_code(std::errc::not_enough_memory),
                          "cannot start libcurl"};
        return result;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // libcurl reads a timeout of 0 as its default or as no limit, so a passed deadline must stop
    // here. The cast truncates, so 0.4 ms left counts as passed too.
    if (left.count() <= 0) {
        result.failure = {std::make_error_code(std::errc::timed_out), "connect: timed out"};
        return result;
    }

    // An http:// URL makes libcurl stop after the TCP connection (and the
    // tunnel); the proxy settings are those of an HTTPS request to the host.
    const bool ipv6 = host.find(':') != std::string::npos;
    const std::string url = "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + port + "/";
    SocketKeeper keeper;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &keeper);
    applyProxy(c, proxySettings());

    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // Stays 0 unless a proxy answered CONNECT, so a value such as 407 tells a refusal by the
        // proxy from a failed connection.
        long connectCode = 0;
        curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        std::string text;
        if (connectCode >= 300)
            text = "proxy refused the tunnel to " + host + ":" + port + ": status " +
                   std::to_string(connectCode);
        else
            text = std::string("connect to ") + host + ":" + port + ": " +
                   (errorText[0] ? errorText : curl_easy_strerror(rc));
        // Only a timeout keeps its own code; other failures, a failed name lookup among them,
        // share connection_refused, and the text tells them apart.
        const auto code = rc == CURLE_OPERATION_TIMEDOUT
                              ? std::make_error_code(std::errc::timed_out)
                              : std::make_error_code(std::errc::connection_refused);
        result.failure = {code, text};
        return result;
    }
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) {
        result.failure = {std::make_error_code(std::errc::not_connected),
                          "connect: libcurl gave no socket"};
        return result;
    }
    // Must come before the reset: cleanup calls closeSocket, which would otherwise close the
    // descriptor about to be returned.
    keeper.keep = fd;
    curl.reset(); // cleans up everything but the kept socket
    result.socket = static_cast<platform::NativeSocket>(fd);
    return result;
}

} // namespace app
