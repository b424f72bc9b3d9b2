#include "app/download.hpp"

#include "app/content_range.hpp"
#include "app/curl_global.hpp"
#include "app/proxy_settings.hpp"
#include "app/sha256.hpp"
#include "app/trust_store.hpp"

#include <curl/curl.h>
#include <memory>
#include <openssl/ssl.h>
#include <optional>

namespace app {

namespace {

class DownloadCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "download"; }
    std::string message(int value) const override {
        switch (static_cast<DownloadError>(value)) {
        case DownloadError::HttpStatus:
            return "the server did not answer with the file";
        case DownloadError::WriterFailed:
            return "writing the downloaded data failed";
        case DownloadError::TooLarge:
            return "the download is larger than the offered file";
        case DownloadError::Stalled:
            return "the download stalled";
        case DownloadError::Cancelled:
            return "the download was cancelled";
        case DownloadError::RangeRefused:
            return "the server did not resume the download where it stopped";
        }
        return "download failed";
    }
};

// Lets a CURLcode travel as a std::error_code, with libcurl's own text as the message.
class CurlCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int value) const override {
        return curl_easy_strerror(static_cast<CURLcode>(value));
    }
};

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

bool isSuccess(long status) {
    return status >= 200 && status < 300;
}
bool isRedirect(long status) {
    return status >= 300 && status < 400;
}

struct Transfer {
    CURL* handle = nullptr;
    const BodyWriter* writer = nullptr;
    const DownloadOptions* options = nullptr;
    ProgressMeter meter{0};
    std::optional<Sha256Thread> digest;
    std::uint64_t bytesWritten = 0;
    bool totalKnown = false;
    bool writerFailed = false;
    bool refusedStatus = false;
    bool rangeChecked = false; // a resumed download's answer was looked at
    bool rangeRefused = false;
    bool tooLarge = false;
    bool cancelled = false;
};

// The length the progress counts towards: the answer's own for an uncompressed
// body (so it is exact; a resumed one's after the bytes before it), else what the
// caller expected.
std::uint64_t progressTotal(CURL* handle, const DownloadOptions& options) {
    curl_header* encoding = nullptr;
    if (curl_easy_header(handle, "Content-Encoding", 0, CURLH_HEADER, -1, &encoding) == CURLHE_OK)
        return options.expectedBytes;
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length >= 0 ? options.resumeFrom + static_cast<std::uint64_t>(length)
                       : options.expectedBytes;
}

// Whether a resumed download's answer goes on where it asked: 206 with
// "Content-Range: bytes <resumeFrom>-<last>/<total>" whose range runs to the end of
// the total (when the total is given), and whose total is the one expected (when set).
bool answersRange(CURL* handle, const DownloadOptions& options) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 206)
        return false;
    curl_header* header = nullptr;
    if (curl_easy_header(handle, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK)
        return false;
    const auto range = parseContentRange(header->value);
    if (!range || range->first != options.resumeFrom)
        return false;
    if (!range->total)
        return true;
    return *range->total == range->last + 1 &&
           (options.expectedBytes == 0 || *range->total == options.expectedBytes);
}

// The status is read per piece because one transfer may pass through several
// answers. The body of an error answer ends the transfer before any of it
// reaches the writer. Bodies of redirects are dropped: libcurl already skips
// those it follows, and a final redirect it does not follow fails below.
std::size_t onBody(char* data, std::size_t, std::size_t size, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (isRedirect(status))
        return size;
    const DownloadOptions& options = *transfer.options;
    if (options.resumeFrom > 0 && !transfer.rangeChecked) {
        transfer.rangeChecked = true;
        transfer.rangeRefused = !answersRange(transfer.handle, options);
    }
    if (transfer.rangeRefused)
        return CURL_WRITEFUNC_ERROR;
    if (!isSuccess(status)) {
        transfer.refusedStatus = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (size == 0)
        return 0;
    // Of the whole file: a resumed download's earlier bytes count too.
    const std::uint64_t before = options.resumeFrom + transfer.bytesWritten;
    if (options.maxBytes != 0 && (before > options.maxBytes || size > options.maxBytes - before)) {
        transfer.tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (!(*transfer.writer)(std::string_view(data, size))) {
        transfer.writerFailed = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (transfer.digest)
        transfer.digest->update({data, size});
    transfer.bytesWritten += size;
    if (options.progress) {
        if (!transfer.totalKnown) {
            transfer.meter.setTotal(progressTotal(transfer.handle, options));
            transfer.totalKnown = true;
        }
        if (auto report = transfer.meter.advance(before + size))
            options.progress(*report);
    }
    return size;
}

// libcurl calls this at least once a second, also while no byte arrives.
int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.options->cancel && transfer.options->cancel->load()) {
        transfer.cancelled = true;
        // A non-zero return makes libcurl abort the transfer.
        return 1;
    }
    return 0;
}

// libcurl loads its own compiled-in CA bundle and ignores SSL_CERT_FILE; with
// that bundle switched off, this gives the connection the same roots as the
// WebSocket connection verifies against.
CURLcode onSslContext(CURL*, void* sslContext, void*) {
    return useSystemTrust(static_cast<SSL_CTX*>(sslContext)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

CURLcode configure(CURL* handle, const std::string& url, Transfer& transfer, char* errorBuffer) {
    const long stallSeconds = static_cast<long>(transfer.options->stallLimit.count());
    const std::uint64_t resumeFrom = transfer.options->resumeFrom;
    // libcurl copies the text; "N-" is sent as "Range: bytes=N-".
    const std::string range = resumeFrom > 0 ? std::to_string(resumeFrom) + "-" : std::string();
    const auto set = [handle](CURLoption option, auto value) {
        return curl_easy_setopt(handle, option, value);
    };
    for (const CURLcode rc : {
             set(CURLOPT_ERRORBUFFER, errorBuffer),
             set(CURLOPT_URL, url.c_str()),
             set(CURLOPT_HTTPGET, 1L),
             // Signals cannot reach the right thread in a threaded program.
             set(CURLOPT_NOSIGNAL, 1L),
             set(CURLOPT_PROTOCOLS_STR, "https"),
             set(CURLOPT_REDIR_PROTOCOLS_STR, "https"),
             set(CURLOPT_FOLLOWLOCATION, 1L),
             set(CURLOPT_MAXREDIRS, 10L),
             // A range counts the bytes as sent: a resumed download takes them unencoded,
             // so that its offset is one of the file's own bytes.
             set(CURLOPT_ACCEPT_ENCODING, resumeFrom > 0 ? nullptr : ""),
             set(CURLOPT_RANGE, resumeFrom > 0 ? range.c_str() : nullptr),
             set(CURLOPT_CONNECTTIMEOUT_MS, 30000L),
             // Under one byte a second for the whole limit: the relay stalled.
             set(CURLOPT_LOW_SPEED_LIMIT, 1L),
             set(CURLOPT_LOW_SPEED_TIME, stallSeconds),
             set(CURLOPT_NOPROGRESS, 0L),
             set(CURLOPT_XFERINFOFUNCTION, &onTick),
             set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer)),
             set(CURLOPT_SSL_VERIFYPEER, 1L),
             set(CURLOPT_SSL_VERIFYHOST, 2L),
             set(CURLOPT_CAINFO, static_cast<const char*>(nullptr)),
             set(CURLOPT_CAPATH, static_cast<const char*>(nullptr)),
             set(CURLOPT_SSL_CTX_FUNCTION, &onSslContext),
             set(CURLOPT_WRITEFUNCTION, &onBody),
             set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer)),
             applyProxy(handle, proxySettings()),
         }) {
        if (rc != CURLE_OK)
            return rc;
    }
    return CURLE_OK;
}

// Past the TLS handshake: a time-out after it is the stall limit, not the connect one.
bool connected(CURL* handle) {
    curl_off_t appConnect = 0;
    curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &appConnect);
    return appConnect > 0;
}

std::string curlMessage(CURL* handle, CURLcode rc, const char* errorBuffer) {
    std::string text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
    // For a refused CONNECT libcurl says little; the proxy's own status says why.
    long connectCode = 0;
    // Stays 0 when no proxy answered a CONNECT. A 407 gives "proxy refused the tunnel: status 407
    // (...)", with libcurl's text in the brackets.
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode != 0 && !isSuccess(connectCode))
        text =
            "proxy refused the tunnel: status " + std::to_string(connectCode) + " (" + text + ")";
    return text;
}

} // namespace

// Error codes compare their category by address, so a single static instance has to serve all
// callers.
const std::error_category& downloadCategory() {
    static const DownloadCategory category;
    return category;
}

std::error_code make_error_code(DownloadError e) {
    return {static_cast<int>(e), downloadCategory()};
}

const std::error_category& curlCategory() {
    static const CurlCategory category;
    return category;
}

DownloadResult download(const std::string& url, const BodyWriter& writer,
                        const DownloadOptions& options) {
    DownloadResult result;
    const auto fail = [&result](std::error_code ec, std::string message) {
        result.failure = {ec, std::move(message)};
        return result;
    };

    if (const CURLcode rc = ensureCurlGlobal(); rc != CURLE_OK)
        return fail({rc, curlCategory()},
                    "cannot initialise libcurl: " + std::string(curl_easy_strerror(rc)));
    Easy handle(curl_easy_init());
    if (!handle)
        return fail({CURLE_FAILED_INIT, curlCategory()}, "cannot create a libcurl handle");

    char errorBuffer[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.handle = handle.get();
    transfer.writer = &writer;
    transfer.options = &options;
    transfer.meter.startAt(options.resumeFrom);
    if (options.sha256)
        transfer.digest.emplace();
    if (const CURLcode rc = configure(handle.get(), url, transfer, errorBuffer); rc != CURLE_OK)
        return fail({rc, curlCategory()},
                    "cannot set up the download: " + std::string(curl_easy_strerror(rc)));

    const CURLcode rc = curl_easy_perform(handle.get());
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &result.httpStatus);
    result.bytesWritten = transfer.bytesWritten;

    if (transfer.cancelled)
        return fail(DownloadError::Cancelled, "the download was cancelled");
    if (transfer.tooLarge)
        return fail(DownloadError::TooLarge, "the download is larger than the offered " +
                                                 std::to_string(options.maxBytes) + " bytes");
    if (transfer.writerFailed)
        return fail(DownloadError::WriterFailed, "writing the downloaded data failed");
    // An answer with no body is looked at here: a 416, or a 200 to an empty file.
    if (transfer.rangeRefused ||
        (options.resumeFrom > 0 && !transfer.rangeChecked && result.httpStatus != 0 &&
         !isRedirect(result.httpStatus) && !answersRange(handle.get(), options)))
        return fail(DownloadError::RangeRefused, "the server did not resume the download at byte " +
                                                     std::to_string(options.resumeFrom) +
                                                     " (HTTP status " +
                                                     std::to_string(result.httpStatus) + ")");
    if (rc == CURLE_OPERATION_TIMEDOUT && connected(handle.get()))
        return fail(DownloadError::Stalled, "no data arrived for " +
                                                std::to_string(options.stallLimit.count()) +
                                                " seconds");
    if (transfer.refusedStatus || (rc == CURLE_OK && !isSuccess(result.httpStatus)))
        return fail(DownloadError::HttpStatus,
                    "the server answered with HTTP status " + std::to_string(result.httpStatus));
    if (rc != CURLE_OK)
        return fail({rc, curlCategory()}, curlMessage(handle.get(), rc, errorBuffer));
    if (!transfer.totalKnown)
        transfer.meter.setTotal(progressTotal(handle.get(), options));
    const auto last = transfer.meter.finish(options.resumeFrom + result.bytesWritten);
    result.elapsed = last.elapsed;
    if (transfer.digest)
        result.sha256 = transfer.digest->finishHex();
    if (options.progress)
        options.progress(last);
    return result;
}

} // namespace app
