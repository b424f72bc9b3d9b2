// A download that resumes a cut one: nginx for a real server's answers to a Range
// request, a scripted server for the answers a resume must refuse.
#include "app/download.hpp"
#include "support/dev_certs.hpp"
#include "support/environment.hpp"
#include "support/https_nginx.hpp"
#include "support/https_script_server.hpp"
#include "support/sample_bytes.hpp"

#include <curl/curl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

struct Collected {
    std::string body;
    std::vector<app::ProgressReport> reports;
};

// Runs one download from byte `from`. The pieces are appended to `out`, so each call needs a fresh
// one. `expected` and `maxBytes` both measure the whole file, not the part still to come.
app::DownloadResult resume(const std::string& url, std::uint64_t from, Collected& out,
                           std::uint64_t expected, std::uint64_t maxBytes) {
    app::DownloadOptions options;
    options.resumeFrom = from;
    options.expectedBytes = expected;
    options.maxBytes = maxBytes;
    options.progress = [&](const app::ProgressReport& r) { out.reports.push_back(r); };
    return app::download(
        url,
        [&](std::string_view piece) {
            out.body.append(piece);
            return true;
        },
        options);
}

TEST(DownloadResumeTest, aRealServerSendsTheRestFromTheOffset) {
    ScopedEnv env;
    // libcurl reads proxy settings from the environment, so a proxy set on the test machine would
    // otherwise take part in the request.
    env.clearProxies();
    DevCerts certs;
    TrustCa trust(certs.files().ca);
    // gzip on for everything: a resumed download must still get the file's own bytes.
    HttpsNginx nginx(certs.files().cert, certs.files().key,
                     "gzip on; gzip_types *; gzip_min_length 1;\n");
    const std::string data = randomBytes(300 * 1024 + 17, 3);
    std::filesystem::create_directories(nginx.root() / "files");
    writeFile(nginx.root() / "files" / "data.bin", data);
    const std::string url = "https://" + nginx.endpoint() + "/files/data.bin";

    // The data is 307217 bytes long, so the offsets 1, 100000 and 307216 must bring 307216, 207217
    // and 1 bytes, the last being the smallest rest there can be.
    for (const std::uint64_t from : {std::uint64_t{1}, std::uint64_t{100000}, data.size() - 1}) {
        SCOPED_TRACE(from);
        Collected got;
        const auto result = resume(url, from, got, data.size(), data.size());
        ASSERT_TRUE(result.ok()) << result.failure.message();
        EXPECT_EQ(result.httpStatus, 206);
        EXPECT_EQ(result.bytesWritten, data.size() - from);
        EXPECT_EQ(sha256Hex(got.body), sha256Hex(data.substr(from)));
        ASSERT_FALSE(got.reports.empty());
        for (const auto& r : got.reports) {
            // Progress counts from the start of the file: the bytes held before the resume are
            // included, so no report may fall below `from` and the last one reaches the full size.
            EXPECT_GE(r.done, from);
            EXPECT_EQ(r.total, data.size());
        }
        EXPECT_EQ(got.reports.back().done, data.size());
    }
    // Past the end nginx answers 416.
    Collected got;
    // Offset 307217 is one past the last byte: a caller that already has the whole file gets an
    // error here, not an empty success.
    const auto result = resume(url, data.size(), got, data.size(), 0);
    EXPECT_EQ(result.failure.code, app::DownloadError::RangeRefused) << result.failure.message();
    EXPECT_EQ(result.httpStatus, 416);
    EXPECT_TRUE(got.body.empty());
}

TEST(DownloadResumeTest, takesOnlyA206FromItsOffsetToTheEnd) {
    const std::string data = randomBytes(1000, 5);
    const std::string tail = data.substr(600);
    // Builds a 206 whose Content-Length fits its body, so a row can be wrong in its Content-Range
    // while the HTTP framing stays valid.
    const auto partial = [&](const std::string& range, const std::string& body) {
        return "HTTP/1.1 206 Partial Content\r\nContent-Range: " + range +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    using Ending = ScriptedReply::Ending;
    // Each row resumes at byte 600 of a file expected to hold 1000. The limit counts the 600
    // already held: 600 + 400 fits 1000 but not 900, though the body alone is only 400. In the row
    // with another file's size, the range, total and 600-byte body agree with each other, so only
    // the expected size can expose it.
    const struct {
        const char* what;
        ScriptedReply reply;
        long status;
        std::error_code error; // none: the tail arrived
        std::uint64_t maxBytes = 1000;
    } cases[] = {
        {"206 from the offset", {partial("bytes 600-999/1000", tail)}, 206, {}},
        {"206 of an unknown total", {partial("bytes 600-999/*", tail)}, 206, {}},
        {"206 within maxBytes counted from the start",
         {partial("bytes 600-999/1000", tail)},
         206,
         {},
         1000},
        {"206 past maxBytes counted from the start",
         {partial("bytes 600-999/1000", tail)},
         206,
         app::DownloadError::TooLarge,
         900},
        {"200 with the whole file",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + data},
         200,
         app::DownloadError::RangeRefused},
        {"206 from another byte",
         {partial("bytes 500-999/1000", data.substr(500))},
         206,
         app::DownloadError::RangeRefused},
        {"206 of another file's size",
         {partial("bytes 600-1199/1200", tail + tail.substr(0, 200))},
         206,
         app::DownloadError::RangeRefused},
        {"206 short of the end",
         {partial("bytes 600-799/1000", tail.substr(0, 200))},
         206,
         app::DownloadError::RangeRefused},
        {"206 without Content-Range",
         {"HTTP/1.1 206 Partial Content\r\nContent-Length: 400\r\n\r\n" + tail},
         206,
         app::DownloadError::RangeRefused},
        {"416",
         {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n"
          "Content-Length: 0\r\n\r\n"},
         416,
         app::DownloadError::RangeRefused},
        {"409 with a text body",
         {"HTTP/1.1 409 Conflict\r\nContent-Length: 24\r\n\r\nthe upload was refused\r\n"},
         409,
         app::DownloadError::RangeRefused},
        {"404",
         {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
         404,
         app::DownloadError::RangeRefused},
        // A broken connection after a good head is the transport's failure, to resume again.
        {"206 cut",
         {partial("bytes 600-999/1000", tail).substr(0, 200), Ending::DropTcp},
         206,
         std::error_code(CURLE_PARTIAL_FILE, app::curlCategory())},
    };
    ScopedEnv env;
    env.clearProxies();
    DevCerts certs;
    TrustCa trust(certs.files().ca);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server per row keeps its request log to that row. The handler holds `c` by
        // reference, so the server must not outlive the iteration.
        HttpsScriptServer server(certs.serverContext(),
                                 [&](const std::string&) { return c.reply; });
        Collected got;
        const auto result =
            resume("https://" + server.endpoint() + "/download/k/f", 600, got, 1000, c.maxBytes);
        EXPECT_EQ(result.failure.code, c.error) << result.failure.message();
        EXPECT_EQ(result.httpStatus, c.status);
        // The TooLarge row and the cut one enter neither branch: how much of their body reached
        // the writer is left open. The cut reply keeps 200 bytes, 88 of them the head, so 112 of
        // the promised 400 body bytes are sent.
        if (!c.error) {
            EXPECT_EQ(got.body, tail);
            EXPECT_EQ(result.bytesWritten, 400u);
            ASSERT_FALSE(got.reports.empty());
            EXPECT_EQ(got.reports.back().done, 1000u);
            EXPECT_EQ(got.reports.back().total, 1000u);
        } else if (c.error == app::DownloadError::RangeRefused) {
            EXPECT_TRUE(got.body.empty()) << "a refused answer's body reached the writer";
            // RangeRefused alone covers statuses 200, 206, 404, 409 and 416 here, so the reason
            // has to name the one that came.
            EXPECT_NE(result.failure.reason.find(std::to_string(c.status)), std::string::npos)
                << result.failure.reason;
        }
        const auto requests = server.requests();
        // Exactly one request: download() leaves a retry to its caller, even after the connection
        // is cut.
        ASSERT_EQ(requests.size(), 1u);
        const std::string& head = requests[0];
        EXPECT_NE(head.find("\r\nRange: bytes=600-\r\n"), std::string::npos) << head;
        // An offset into a compressed answer would count compressed bytes, not the file's own, so
        // no encoding may be offered.
        EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
    }
}

} // namespace
