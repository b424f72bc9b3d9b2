// One HTTPS GET with libcurl, the response body streamed to the caller as it
// arrives (never held whole in memory).
//
// Settings: redirects followed (at most 10, https only), gzip offered and
// decoded, 30 s to connect (TLS included), no limit on the whole transfer but
// one on silence (DownloadOptions::stallLimit),
// proxy from the environment as libcurl reads it (https_proxy/HTTPS_PROXY,
// ALL_PROXY, NO_PROXY; http, socks5 and socks5h proxies), peer and host name
// verified against OpenSSL's default trust store only, the same roots the
// WebSocket trusts, so SSL_CERT_FILE and SSL_CERT_DIR apply.
//
// Only a 2xx answer delivered whole counts as success: the writer never sees
// the body of an error or redirect answer. The writer runs on the calling
// thread; download() returns when the transfer has ended: done, failed, stalled
// for longer than the options allow, grown past their limit, or cancelled.
#pragma once

#include "app/progress_meter.hpp"
#include "websocket/error.hpp"

#include <atomic>
#include <chrono>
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
    TooLarge,       // the decoded body grew past DownloadOptions::maxBytes
    Stalled,        // no byte for DownloadOptions::stallLimit
    Cancelled,      // DownloadOptions::cancel was set
    RangeRefused,   // a resumed download was not answered 206 from its offset
};
const std::error_category& downloadCategory();
std::error_code make_error_code(DownloadError e);

// Values are CURLcode; message() is libcurl's text for the code.
const std::error_category& curlCategory();

struct DownloadOptions {
    // No byte for this long ends the download (the wait for the answer included).
    std::chrono::seconds stallLimit{60};
    // More decoded bytes than this end the download; 0: no limit. A compressed
    // answer may decode to far more than it announced.
    std::uint64_t maxBytes = 0;
    // Checked several times a second, also while nothing arrives.
    const std::atomic<bool>* cancel = nullptr;
    // Reports while the body arrives; the total is the answer's length when it is
    // not compressed, else `expectedBytes`.
    std::function<void(const ProgressReport&)> progress;
    std::uint64_t expectedBytes = 0;
    bool sha256 = false; // digest of the decoded bytes the writer accepted
    // Resumes a cut download: asks with "Range: bytes=<resumeFrom>-" (and offers no
    // compression, so the offset counts the file's own bytes) and takes only a 206
    // answer whose Content-Range starts there and runs to the end, of the total
    // `expectedBytes` when that is set; any other answer fails with RangeRefused, its
    // status kept in the result. Progress (done and total) and maxBytes count from the
    // file's start; bytesWritten and the digest are of this call's bytes alone.
    std::uint64_t resumeFrom = 0;
};

struct DownloadResult {
    std::uint64_t bytesWritten = 0; // bytes the writer accepted
    long httpStatus = 0;            // status of the final answer; 0 when none came
    websocket::Failure failure;     // none only on success
    std::string sha256;             // hex, on success when asked for
    std::chrono::steady_clock::duration elapsed{};
    bool ok() const { return !failure; }
};

DownloadResult download(const std::string& url, const BodyWriter& writer,
                        const DownloadOptions& options = {});

} // namespace app

template <> struct std::is_error_code_enum<app::DownloadError> : std::true_type {};
