// What the uploader hears when its transfer fails, how often an offer may be
// accepted, and what a download's answer and the relay's log say: the real
// ferrovane-relay binary, real app::Client peers and real HTTPS downloads, on a
// single relay and on a cluster whose members sit on different nodes.
#include "app/protocol.hpp"
#include "app/url.hpp"
#include "on_each_relay.hpp"
#include "support/peer.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

using relaytest::Peer;

class TransferTruth : public relaytest::OnEachRelay {
protected:
    void start(std::vector<std::string> args) {
        // Every peer comes from 127.0.0.1: neither the address limits nor the log
        // limit may get in the way of what these tests look for.
        args.insert(args.end(), {"--max-per-address", "100", "--max-channels-per-address", "100",
                                 "--log-rate", "100000"});
        OnEachRelay::start(std::move(args));
    }
    // Where the member at `place` connects, and where downloads go.
    std::string at(std::size_t place) const { return relay().endpoint(place); }
    std::string downloads() const { return relay().downloadEndpoint(); }

    std::string makeFile(std::size_t size, unsigned seed) {
        auto path = dir_ / ("file-" + std::to_string(seed) + "-" + std::to_string(size));
        testsupport::writeFile(path, testsupport::randomBytes(size, seed));
        return path.string();
    }

    // `from` offers `size` bytes to `to`, which accepts; gives the offer.
    app::MetadataFields offerAndAccept(Peer& from, Peer& to, const std::string& id,
                                       std::uint64_t size, const std::string& name) {
        from.send(app::composeFileMetadata(id, static_cast<std::int64_t>(size),
                                           "application/octet-stream", name));
        auto offer = app::parseMetadata(to.expect("Metadata "));
        EXPECT_TRUE(offer);
        to.send(app::composeFileAccepted(id));
        from.expect("Accepted");
        return offer.value_or(app::MetadataFields{});
    }

    testsupport::TempDir dir_{"ferrovane-truth"};
};

constexpr std::size_t kBig = 48u << 20; // far more than the relay and the sockets hold

TEST_P(TransferTruth, anUploadNobodyDownloadsIsToldItFailedAndStops) {
    start({"--transfer-wait", "1"});
    Peer a(at(0)), b(at(1));
    auto id = relaytest::establish(a, b);
    ASSERT_FALSE(id.empty());
    auto path = makeFile(kBig, 21);
    offerAndAccept(a, b, id, kBig, "nobody.bin");

    testing::internal::CaptureStdout();
    auto up = a.client().SendTheFile(path, id);
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(up.complete);
    EXPECT_TRUE(up.failedAtRelay);
    EXPECT_LT(up.bytesSent, kBig / 2) << "the upload went on after the notice";
    EXPECT_EQ(out, "Error: sending file failed:  the relay reports that the transfer failed\n");
    EXPECT_EQ(a.expect("TransferFailed "), "TransferFailed " + id);
    EXPECT_TRUE(relay().waitForLog("transfer failed channel=" + id + ": no progress"));
}

TEST_P(TransferTruth, aDownloadCutMidwayTellsTheUploaderAtOnceAndARetryDelivers) {
    // The stall limit is far beyond the test's waits: only the cut can end it.
    start({"--transfer-wait", "3600"});
    Peer a(at(0)), b(at(1));
    auto id = relaytest::establish(a, b);
    ASSERT_FALSE(id.empty());
    auto path = makeFile(kBig, 22);
    auto offer = offerAndAccept(a, b, id, kBig, "cut.bin");

    std::uint64_t seen = 0;
    app::DownloadResult cut;
    std::thread download([&] {
        cut = app::download(app::downloadUrl(downloads(), offer.key, offer.fileName),
                            [&](std::string_view piece) {
                                seen += piece.size();
                                return seen < (2u << 20); // the receiver gives up
                            });
    });
    testing::internal::CaptureStdout();
    auto up = a.client().SendTheFile(path, id);
    testing::internal::GetCapturedStdout();
    download.join();
    EXPECT_FALSE(cut.ok());
    EXPECT_FALSE(up.complete);
    EXPECT_TRUE(up.failedAtRelay);
    EXPECT_LT(up.bytesSent, kBig / 2);
    EXPECT_EQ(a.expect("TransferFailed "), "TransferFailed " + id);
    ASSERT_TRUE(relay().waitForLog("transfer failed channel=" + id + ": download connection lost"));

    // The receiver retries: the relay takes the acceptance again, and the new
    // download gets the file whole, nothing of the dropped upload mixed in.
    b.send(app::composeFileAccepted(id));
    a.expect("Accepted");
    testsupport::Sha256 hash;
    app::DownloadResult again;
    std::thread retry([&] {
        again = app::download(app::downloadUrl(downloads(), offer.key, offer.fileName),
                              [&](std::string_view piece) {
                                  hash.add(piece);
                                  return true;
                              });
    });
    testing::internal::CaptureStdout();
    auto second = a.client().SendTheFile(path, id);
    testing::internal::GetCapturedStdout();
    retry.join();
    EXPECT_TRUE(second.complete);
    EXPECT_TRUE(again.ok()) << again.failure.message();
    EXPECT_EQ(hash.hex(), testsupport::sha256FileHex(path));
}

TEST_P(TransferTruth, anOfferIsAcceptedAgainOnlyAfterItsTransferFailed) {
    start({});
    enum class Before { waiting, streaming, delivered, failed };
    const struct {
        const char* name;
        Before before;
        const char* refusal; // empty: the second acceptance is honoured
    } cases[] = {
        {"its upload has not begun", Before::waiting, "already accepted"},
        {"its upload is under way", Before::streaming, "already accepted"},
        {"it was delivered", Before::delivered, "already delivered"},
        {"it failed", Before::failed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer a(at(0)), b(at(1));
        auto id = relaytest::establish(a, b);
        ASSERT_FALSE(id.empty());
        const std::string block(1000, 'x');
        std::unique_ptr<std::thread> download;
        app::DownloadResult result;
        if (c.before == Before::delivered) {
            auto done = testsupport::countOf(relay().log(), "transfer done");
            auto d = relaytest::deliver(downloads(), a, b, id, makeFile(5000, 23), "f.bin");
            ASSERT_TRUE(d.result.ok());
            // The downloader may hold the last byte before the relay has seen its
            // write complete.
            ASSERT_TRUE(relay().waitForLog("transfer done", relaytest::kWait, done + 1));
        } else {
            auto offer = offerAndAccept(a, b, id, 3 * block.size(), "f.bin");
            if (c.before == Before::streaming || c.before == Before::failed) {
                auto started = testsupport::countOf(relay().log(), "download started");
                download = std::make_unique<std::thread>([&, offer] {
                    result = app::download(app::downloadUrl(downloads(), offer.key, offer.fileName),
                                           [](std::string_view) { return true; });
                });
                ASSERT_TRUE(relay().waitForLog("download started", relaytest::kWait, started + 1));
                a.send(app::composeFileBlock(id, 0, block));
            }
            if (c.before == Before::failed) {
                a.send(app::composeFileSent(id)); // short of the offered size
                EXPECT_EQ(a.expect("TransferFailed "), "TransferFailed " + id);
            }
        }
        const auto before = relay().log();
        b.send(app::composeFileAccepted(id));
        // b's next message orders after the acceptance: a hears of the acceptance
        // first, if it was honoured.
        b.send(app::composeFileMetadata(id, 1, "text/plain", "marker.txt"));
        if (*c.refusal == '\0')
            a.expect("Accepted");
        a.expect("Metadata ");
        // A cluster decides on the uploader's node and logs on the acceptor's, which
        // may come after the marker.
        const std::string refused = std::string("refused FileAccepted for channel=") + id;
        if (*c.refusal) {
            const auto line = refused + ": " + c.refusal;
            EXPECT_TRUE(
                relay().waitForLog(line, relaytest::kWait, testsupport::countOf(before, line) + 1))
                << relay().log();
        } else {
            EXPECT_EQ(testsupport::countOf(relay().log(), refused),
                      testsupport::countOf(before, refused));
        }
        if (c.before == Before::streaming) { // let the first transfer end
            a.send(app::composeFileBlock(id, 1, block));
            a.send(app::composeFileBlock(id, 2, block));
            a.send(app::composeFileSent(id));
        }
        if (download)
            download->join();
        if (c.before == Before::streaming) {
            EXPECT_TRUE(result.ok())
                << "the refused acceptance cut the transfer: " << result.failure.message();
        }
    }
}

// A raw GET with libcurl: the answer's header lines and body, for a request
// target given as it goes on the wire.
struct RawAnswer {
    long status = 0;
    std::string headers;
    std::string body;
};

RawAnswer rawGet(const std::string& endpoint, const std::string& target) {
    RawAnswer answer;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    const std::string url = "https://" + endpoint + "/";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_REQUEST_TARGET, target.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, std::getenv("SSL_CERT_FILE"));
    using Sink = size_t (*)(char*, size_t, size_t, void*);
    Sink append = [](char* data, size_t size, size_t count, void* to) {
        static_cast<std::string*>(to)->append(data, size * count);
        return size * count;
    };
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer.headers);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

TEST_P(TransferTruth, downloadsAreAttachmentsAndKeysStayOutOfTheLog) {
    start({});
    Peer a(at(0)), b(at(1));
    auto id = relaytest::establish(a, b);
    ASSERT_FALSE(id.empty());
    const std::string page = "<html><script>alert(1)</script></html>";
    auto path = dir_ / "page.html";
    testsupport::writeFile(path, page);

    // The client's own download takes the body unchanged.
    auto d = relaytest::deliver(downloads(), a, b, id, path.string(), "p\xC3\xA1gina \"1\".html",
                                "text/html");
    ASSERT_TRUE(d.result.ok()) << d.result.failure.message();
    EXPECT_EQ(d.sha256, testsupport::sha256Hex(page));

    // A raw GET sees the headers; the target in absolute form works too.
    a.send(app::composeFileMetadata(id, static_cast<std::int64_t>(page.size()), "image/svg+xml",
                                    "x.svg"));
    auto offer = app::parseMetadata(b.expect("Metadata "));
    ASSERT_TRUE(offer);
    const std::string absolute = "https://" + downloads() + "/download/" + offer->key + "/x.svg";
    const auto notFoundBefore = testsupport::countOf(relay().log(), "not found: GET");
    // Targets the relay does not serve, each carrying the live key; HAProxy refuses the
    // last itself.
    const std::pair<std::string, long> targets[] = {
        {"https://" + downloads() + "/elsewhere/" + offer->key, 404},
        {"/" + offer->key, 404},
        {"/downloads/" + offer->key + "/x.svg", 404},
        {"http://other/" + offer->key, relay().proxied() ? 400 : 404},
    };
    std::size_t notFound = 0;
    for (const auto& [target, status] : targets) {
        SCOPED_TRACE(target);
        EXPECT_EQ(rawGet(downloads(), target).status, status);
        notFound += status == 404;
    }
    b.send(app::composeFileAccepted(id));
    a.expect("Accepted");
    RawAnswer answer;
    std::thread get([&] { answer = rawGet(downloads(), absolute); });
    ASSERT_TRUE(a.client().SendTheFile(path.string(), id).complete);
    get.join();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, page);
    // Header names are case-insensitive (and lower-case through HAProxy).
    std::string headers = answer.headers;
    for (auto& ch : headers)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(headers.find("\r\ncontent-disposition: attachment; filename=\"x.svg\"; "
                           "filename*=utf-8''x.svg\r\n"),
              std::string::npos)
        << answer.headers;
    EXPECT_NE(headers.find("\r\nx-content-type-options: nosniff\r\n"), std::string::npos);
    EXPECT_NE(headers.find("\r\ncontent-type: image/svg+xml\r\n"), std::string::npos);

    ASSERT_TRUE(relay().waitForLog("not found: GET", relaytest::kWait, notFoundBefore + notFound));
    const auto log = relay().log();
    EXPECT_EQ(testsupport::countOf(log, "not found: GET"), notFoundBefore + notFound) << log;
    EXPECT_EQ(log.find(offer->key), std::string::npos) << "a download key is in the log:\n" << log;
}

ON_EACH_RELAY(TransferTruth);

} // namespace
