// Downloads over real TLS on loopback: nginx for what a web server does (gzip,
// redirects, error pages), a scripted server for broken answers (cut bodies),
// and a development CA trusted only through SSL_CERT_FILE.
#include "app/download.hpp"
#include "app/url.hpp"
#include "support/dev_certs.hpp"
#include "support/environment.hpp"
#include "support/https_nginx.hpp"
#include "support/https_script_server.hpp"
#include "support/loopback_port.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <curl/curl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

// Collects what the download hands over, piece by piece.
struct Sink {
    std::string body;
    // One entry for each call of the writer, so an empty vector means it was never called, which
    // is stricter than an empty body.
    std::vector<std::size_t> pieces;
    app::BodyWriter writer() {
        // The writer keeps a pointer to this sink, so the sink must outlive the download and stay
        // where it is. Returning true asks for the next piece.
        return [this](std::string_view piece) {
            body.append(piece);
            pieces.push_back(piece.size());
            return true;
        };
    }
};

std::string compressibleText(std::size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += "line " + std::to_string(line) + " of a text that gzip shrinks well\n";
    text.resize(size);
    return text;
}

std::string urlOf(const std::string& endpoint, const std::string& path) {
    return "https://" + endpoint + path;
}

class NginxDownloadTest : public ::testing::Test {
protected:
    // The members are complete when this body runs, so nginx's root exists and data_ is filled.
    NginxDownloadTest() {
        env_.clearProxies();
        std::filesystem::create_directories(nginx_.root() / "files");
        writeFile(nginx_.root() / "files" / "data.bin", data_);
    }

    std::string url(const std::string& path) const { return urlOf(nginx_.endpoint(), path); }

    ScopedEnv env_;
    // Declared before trust_ and nginx_ because both are initialized from its files.
    DevCerts certs_;
    TrustCa trust_{certs_.files().ca};
    HttpsNginx nginx_{certs_.files().cert, certs_.files().key,
                      "gzip on; gzip_types *; gzip_min_length 1;\n"
                      "location = /moved { return 302 /files/data.bin; }\n"
                      // /hop/ followed by n x's answers with n + 1 redirects.
                      "location /hop/ { rewrite ^/hop/x(x*)$ /hop/$1 redirect;\n"
                      "                 return 302 /files/data.bin; }\n"
                      "location = /to-plain-http {\n"
                      "  return 302 http://$host:$server_port/files/data.bin; }\n"
                      "location = /broken { return 500 \"internal error page\"; }\n"};
    // Large enough to arrive in several pieces: the writer failure test needs at least four calls
    // of the writer.
    std::string data_ = randomBytes(300 * 1024 + 17, 7);
};

TEST_F(NginxDownloadTest, deliversGzipEncodedBodyDecoded) {
    const std::string text = compressibleText(1024 * 1024 + 3);
    writeFile(nginx_.root() / "files" / "text.txt", text);

    Sink sink;
    const auto result = app::download(url("/files/text.txt"), sink.writer());

    ASSERT_TRUE(result.ok()) << result.failure.message();
    EXPECT_EQ(result.httpStatus, 200);
    // bytesWritten counts the decoded bytes given to the writer, not the fewer bytes that crossed
    // the network.
    EXPECT_EQ(result.bytesWritten, text.size());
    EXPECT_EQ(sha256Hex(sink.body), sha256Hex(text));
    // The body really travelled gzip-encoded: nginx logged a ratio and sent
    // far fewer bytes than the text holds.
    const std::string log = nginx_.accessLog();
    std::size_t sent = 0;
    char ratio[32] = {};
    // sscanf matches from the start of the log, so this download must be its first entry. The
    // width 31 leaves room for the terminating null in ratio.
    ASSERT_EQ(std::sscanf(log.c_str(), "/files/text.txt 200 %zu %31s", &sent, ratio), 2) << log;
    // nginx logs "-" for a variable without a value, which here would mean the answer was not
    // compressed.
    EXPECT_STRNE(ratio, "-");
    // The limit is 1048579 / 4 = 262144 bytes.
    EXPECT_LT(sent, text.size() / 4);
}

TEST_F(NginxDownloadTest, streamsALargeBinaryBodyInPieces) {
    Sink sink;
    const auto result = app::download(url("/files/data.bin"), sink.writer());

    ASSERT_TRUE(result.ok()) << result.failure.message();
    EXPECT_EQ(result.bytesWritten, data_.size());
    EXPECT_EQ(sha256Hex(sink.body), sha256Hex(data_));
    EXPECT_GT(sink.pieces.size(), 1u);
}

TEST_F(NginxDownloadTest, emptyFileIsASuccessWithNoBytes) {
    writeFile(nginx_.root() / "files" / "empty", "");
    Sink sink;
    const auto result = app::download(url("/files/empty"), sink.writer());
    // A failed download leaves the body empty too, so success has to be established before the
    // empty body means anything.
    ASSERT_TRUE(result.ok()) << result.failure.message();
    EXPECT_EQ(result.bytesWritten, 0u);
    EXPECT_TRUE(sink.body.empty());
}

// The rewrite strips one x per redirect, and /hop/ without an x no longer matches it and falls
// through to the final 302. Two x's thus go /hop/xx, /hop/x, /hop/, data.bin: three redirects.
// Nine x's give exactly the ten allowed, ten x's one too many.
TEST_F(NginxDownloadTest, followsUpToTenRedirects) {
    const struct {
        std::string path;
        bool ok;
    } cases[] = {
        {"/moved", true},
        {"/hop/" + std::string(9, 'x'), true},   // 10 redirects
        {"/hop/" + std::string(10, 'x'), false}, // 11 redirects
    };
    for (const auto& c : cases) {
        Sink sink;
        const auto result = app::download(url(c.path), sink.writer());
        EXPECT_EQ(result.ok(), c.ok) << c.path << ": " << result.failure.message();
        if (c.ok) {
            EXPECT_EQ(result.httpStatus, 200);
            EXPECT_EQ(sink.body, data_) << c.path;
        } else {
            // The failure carries libcurl's own code, so giving up on the redirects can be told
            // from an HTTP error status.
            EXPECT_EQ(result.failure.code,
                      std::error_code(CURLE_TOO_MANY_REDIRECTS, app::curlCategory()));
            EXPECT_TRUE(sink.body.empty()) << "a redirect's body reached the writer";
        }
    }
}

// The redirect keeps the host, the port and the path of an existing file; only the scheme changes.
TEST_F(NginxDownloadTest, refusesRedirectToPlainHttp) {
    Sink sink;
    const auto result = app::download(url("/to-plain-http"), sink.writer());
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(sink.pieces.empty());
}

TEST_F(NginxDownloadTest, errorStatusIsAFailureAndTheWriterGetsNothing) {
    const struct {
        std::string path;
        long status;
    } cases[] = {
        {"/files/missing.bin", 404},
        {"/files/", 403}, // a folder without an index
        {"/broken", 500},
    };
    for (const auto& c : cases) {
        Sink sink;
        const auto result = app::download(url(c.path), sink.writer());
        EXPECT_FALSE(result.ok()) << c.path;
        EXPECT_EQ(result.failure.code, app::DownloadError::HttpStatus) << c.path;
        // The status is reported for a failed download as well, next to the error code.
        EXPECT_EQ(result.httpStatus, c.status) << c.path;
        EXPECT_NE(result.failure.message().find(std::to_string(c.status)), std::string::npos)
            << result.failure.message();
        EXPECT_EQ(result.bytesWritten, 0u);
        EXPECT_TRUE(sink.pieces.empty()) << c.path << ": the error page reached the writer";
    }
}

TEST_F(NginxDownloadTest, encodedKeyAndNameReachTheFileTheyName) {
    // Characters that mean something in a URL: a bare "?" or "#" would end the path, and a bare
    // "%" would start an escape. nginx decodes the path before it looks for the file, so a wrongly
    // encoded character ends in a 404.
    const std::string key = "k y+z%";
    // The last two escaped bytes are the UTF-8 form of one letter, u with diaeresis, and have to
    // be encoded byte by byte.
    const std::string name = "my report?#1%\xc3\xbc.txt";
    std::filesystem::create_directories(nginx_.root() / "download" / key);
    writeFile(nginx_.root() / "download" / key / name, "the offered file");

    Sink sink;
    const auto result =
        app::download(app::downloadUrl(nginx_.endpoint(), key, name), sink.writer());
    ASSERT_TRUE(result.ok()) << result.failure.message();
    EXPECT_EQ(sink.body, "the offered file");
}

TEST_F(NginxDownloadTest, writerFailureEndsTheDownloadAsAFailure) {
    // Zero-based: the writer fails on its first, second or fourth call.
    for (const std::size_t failingCall : {0u, 1u, 3u}) {
        std::size_t calls = 0;
        std::uint64_t accepted = 0;
        const auto result = app::download(url("/files/data.bin"), [&](std::string_view piece) {
            // The count rises even for the call that fails. With failingCall 3, calls 0 to 2 are
            // accepted, the fourth returns false and calls ends at 4.
            if (calls++ == failingCall)
                return false;
            accepted += piece.size();
            return true;
        });
        EXPECT_FALSE(result.ok()) << failingCall;
        EXPECT_EQ(result.failure.code, app::DownloadError::WriterFailed);
        EXPECT_EQ(calls, failingCall + 1) << "the writer was called after it failed";
        // The rejected piece does not count as written, so a failure on the first call leaves 0.
        EXPECT_EQ(result.bytesWritten, accepted);
    }
}

TEST(DownloadTest, cutBodyIsAFailure) {
    const std::string full(1000, 'b');
    const std::string half(500, 'b');
    const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    // Chunk sizes are hexadecimal: 1f4 is 500, the length of half, and 3e8 is 1000, twice what
    // follows it. A chunked body ends with a chunk of size 0, so without that chunk it is
    // incomplete even when its 500 bytes all arrived.
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    using Ending = ScriptedReply::Ending;
    // A body can be cut short although TLS closes in good order; then only Content-Length or the
    // missing last chunk tells, which is why both endings are tried.
    const struct {
        const char* what;
        ScriptedReply reply;
        bool ok;
        std::uint64_t bytes; // the whole body, when ok
    } cases[] = {
        {"whole body", {lengthHead + full, Ending::CloseNotify}, true, 1000},
        {"Content-Length cut, TLS closed", {lengthHead + half, Ending::CloseNotify}, false, 0},
        {"Content-Length cut, TCP dropped", {lengthHead + half, Ending::DropTcp}, false, 0},
        {"nothing after the head", {lengthHead, Ending::CloseNotify}, false, 0},
        {"chunked, whole",
         {chunkedHead + "1f4\r\n" + half + "\r\n0\r\n\r\n", Ending::CloseNotify},
         true,
         500},
        {"chunked, last chunk missing",
         {chunkedHead + "1f4\r\n" + half + "\r\n", Ending::CloseNotify},
         false,
         0},
        {"chunked, cut inside a chunk",
         {chunkedHead + "3e8\r\n" + half, Ending::DropTcp},
         false,
         0},
    };
    ScopedEnv env;
    env.clearProxies();
    DevCerts certs;
    TrustCa trust(certs.files().ca);
    for (const auto& c : cases) {
        // A new server for each case; its handler refers to c, which outlives it.
        HttpsScriptServer server(certs.serverContext(),
                                 [&](const std::string&) { return c.reply; });
        Sink sink;
        const auto result = app::download(urlOf(server.endpoint(), "/f"), sink.writer());
        EXPECT_EQ(result.ok(), c.ok) << c.what << ": " << result.failure.message();
        if (c.ok) {
            EXPECT_EQ(result.bytesWritten, c.bytes) << c.what;
            EXPECT_EQ(sink.body, std::string(c.bytes, 'b')) << c.what;
        } else {
            EXPECT_FALSE(result.failure.reason.empty()) << c.what;
            // A cut is noticed only after pieces were handed over, so a failed download may have
            // written up to the 500 bytes sent. A caller must not take what it received for the
            // whole file.
            EXPECT_LE(result.bytesWritten, 500u) << c.what;
        }
    }
}

TEST(DownloadTest, refusesServersItCannotVerify) {
    const struct {
        const char* what;
        devca::Request serverRequest;
        bool trustServerCa;
    } cases[] = {
        {"CA not trusted", devca::Request{}, false},
        {"certificate for another name", devca::Request{{"other.invalid"}, {}, 30}, true},
    };
    ScopedEnv env;
    env.clearProxies();
    DevCerts trusted;
    for (const auto& c : cases) {
        DevCerts serverCerts(c.serverRequest);
        // The first case trusts the CA of an unrelated set, so SSL_CERT_FILE is valid but does not
        // vouch for the server. The second trusts the server's own CA, which leaves the wrong host
        // name as the one reason to refuse.
        TrustCa trust(c.trustServerCa ? serverCerts.files().ca : trusted.files().ca);
        HttpsScriptServer server(serverCerts.serverContext(), [](const std::string&) {
            return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"};
        });
        Sink sink;
        const auto result = app::download(urlOf(server.endpoint(), "/f"), sink.writer());
        EXPECT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.failure.code.category(), app::curlCategory()) << c.what;
        // Zero means that no HTTP answer was received: the TLS handshake failed first.
        EXPECT_EQ(result.httpStatus, 0) << c.what;
        EXPECT_TRUE(sink.pieces.empty()) << c.what;
        // The server must not even see the request, since its path could already give something
        // away.
        EXPECT_TRUE(server.requests().empty()) << c.what << ": a request went out";
    }
}

TEST(DownloadTest, trustsTheCaNamedBySslCertFile) {
    ScopedEnv env;
    env.clearProxies();
    DevCerts certs;
    HttpsScriptServer server(certs.serverContext(), [](const std::string&) {
        return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"};
    });
    // The same server, first without and then with its CA in SSL_CERT_FILE.
    Sink before;
    // Both downloads run in one process, so the second succeeds only if the CA file is looked up
    // anew and not remembered from the first.
    EXPECT_FALSE(app::download(urlOf(server.endpoint(), "/f"), before.writer()).ok());
    TrustCa trust(certs.files().ca);
    Sink after;
    const auto result = app::download(urlOf(server.endpoint(), "/f"), after.writer());
    ASSERT_TRUE(result.ok()) << result.failure.message();
    EXPECT_EQ(after.body, "hi");
    // A count of one shows that the untrusted attempt sent no request. It has to be an ASSERT
    // because the next lines index the first element.
    ASSERT_EQ(server.requests().size(), 1u);
    // gzip is offered on every request.
    EXPECT_NE(server.requests()[0].find("Accept-Encoding: "), std::string::npos);
    EXPECT_NE(server.requests()[0].find("gzip"), std::string::npos);
}

TEST(DownloadTest, unparsableUrlOrRefusedConnectionIsAFailure) {
    ScopedEnv env;
    env.clearProxies();
    // The port was free when asked for and nothing here listens on it, so the connection is
    // refused.
    const std::string closedPort = "https://localhost:" + std::to_string(freeLoopbackPort()) + "/f";
    for (const std::string& url :
         {closedPort, std::string("not a url"), std::string("ftp://localhost/f"), std::string()}) {
        Sink sink;
        const auto result = app::download(url, sink.writer());
        EXPECT_FALSE(result.ok()) << url;
        // Bad URLs and a refused connection alike are reported with libcurl's codes, not with
        // app::DownloadError.
        EXPECT_EQ(result.failure.code.category(), app::curlCategory()) << url;
        EXPECT_FALSE(result.failure.reason.empty()) << url;
        EXPECT_TRUE(sink.pieces.empty());
    }
}

} // namespace
