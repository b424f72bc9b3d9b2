// One HTTPS GET with libcurl, the response body streamed to the caller as it
// arrives (never held whole in memory).
//
// Settings: redirects followed (at most 10, https only), gzip offered and
// decoded, 30 s to connect (TLS included), no limit on the whole transfer,
// proxy from the environment as libcurl reads it (https_proxy/HTTPS_PROXY,
// ALL_PROXY, NO_PROXY; http, socks5 and socks5h proxies), peer and host name
// verified against OpenSSL's default trust store only, the same roots the
// WebSocket trusts, so SSL_CERT_FILE and SSL_CERT_DIR apply.
//
// Only a 2xx answer delivered whole counts as success: the writer never sees
// the body of an error or redirect answer. The writer runs on the calling
// thread; download() returns when the transfer has ended. It cannot be
// cancelled except by the writer returning false.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace app {

// Takes the next piece of the (decoded) body; false aborts the download.
using BodyWriter = std::function<bool(std::string_view piece)>;

// Failures of our own; transport failures carry libcurl's code in curlCategory().
enum class DownloadError {
    HttpStatus = 1, // the final answer was not 2xx
    WriterFailed,   // the writer returned false
};
const std::error_category& downloadCategory();
std::error_code make_error_code(DownloadError e);

// Values are CURLcode; message() is libcurl's text for the code.
const std::error_category& curlCategory();

struct DownloadResult {
    std::uint64_t bytesWritten = 0; // bytes the writer accepted
    long httpStatus = 0;            // status of the final answer; 0 when none came
    std::error_code error;          // none only on success
    std::string message;            // what went wrong, for a person; empty on success
    bool ok() const { return !error; }
};

DownloadResult download(const std::string& url, const BodyWriter& writer);

} // namespace app

template <> struct std::is_error_code_enum<app::DownloadError> : std::true_type {};
