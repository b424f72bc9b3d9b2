// Resuming a cut download (extension resume/1) through the real ferrovane-relay
// over TLS on loopback, on a single relay and on a two-node cluster whose uploader
// and downloader sit on different nodes. The uploader is a real app::Client that
// sends the blocks by hand; the download is a raw TLS GET that the test cuts itself
// with a TCP reset and asks again with "Range: bytes=N-".
#include "app/protocol.hpp"
#include "httptext/segment.hpp"
#include "on_each_relay.hpp"
#include "support/exposition.hpp"
#include "support/peer.hpp"
#include "support/plain_http.hpp"
#include "support/raw_download.hpp"
#include "support/relay_metrics.hpp"
#include "support/relay_process.hpp"
#include "support/sample_bytes.hpp"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace {

using relaytest::Peer;
using testsupport::RawDownload;

constexpr std::size_t kBlock = 32768;
constexpr std::size_t kMiB = 1024 * 1024;
// The downloads' own receive buffer: what waits unread in them stays this small.
constexpr int kReceiveBuffer = 256 * 1024;
// The relay's transfer buffer (its default) and HAProxy's buffers per stream (two
// of tune.bufsize's default 16 KiB each way, and as much again for TLS records).
constexpr std::uint64_t kTransferBuffer = 512 * 1024;
constexpr std::uint64_t kProxyBuffers = 4 * 16384;

// How far back from its end a delivered file may be asked for again (the relay's).
constexpr std::uint64_t kDeliveredResumeWindow = 64ull << 20;

std::string range(std::uint64_t from) {
    return "Range: bytes=" + std::to_string(from) + "-";
}

// The largest buffer the system gives a TCP socket that sets none: the third
// field of /proc/sys/net/ipv4/tcp_wmem or tcp_rmem.
std::uint64_t autotunedMax(const std::string& which) {
    std::ifstream in("/proc/sys/net/ipv4/" + which);
    std::uint64_t least = 0, standard = 0, most = 0;
    in >> least >> standard >> most;
    return most;
}

// Sends the bytes of `file` from `from` on as blocks numbered from 0, then
// "FileSent ", on a thread of its own, as an uploader does after "Accepted" or
// "ResumeFrom"; stop() ends it early (after its transfer failed).
class Uploader {
public:
    Uploader(Peer& peer, std::string id, const std::string& file, std::uint64_t from)
        : thread_([this, &peer, id = std::move(id), &file, from] {
              std::uint64_t n = 0;
              for (std::uint64_t at = from; at < file.size() && !stop_; at += kBlock, ++n) {
                  const auto block = std::string_view(file).substr(at, kBlock);
                  if (peer.client().WriteMessage(app::composeFileBlock(id, n, block)))
                      return;
              }
              if (!stop_)
                  (void)peer.client().WriteMessage(app::composeFileSent(id));
          }) {}
    ~Uploader() { stop(); }
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    void finish() {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

using testsupport::metricsPort;

double metric(unsigned short port, const std::string& series) {
    return testsupport::scrapeMetric(port, series);
}

class RelayResume : public relaytest::OnEachRelay {
protected:
    void SetUp() override { OnEachRelay::SetUp(); }
    // Each test starts its relay, with these options beyond the usual.
    void startWith(std::vector<std::string> more) {
        std::vector<std::string> args{"--metrics", "127.0.0.1:0", "--log-rate", "100000"};
        args.insert(args.end(), more.begin(), more.end());
        start(std::move(args));
    }

    // The uploader `a` (place 0) and the downloader `b` (place 1) in one channel.
    void join() {
        a_ = std::make_unique<Peer>(relay().endpoint(0));
        b_ = std::make_unique<Peer>(relay().endpoint(1));
        id_ = relaytest::establish(*a_, *b_);
        ASSERT_FALSE(id_.empty());
    }
    Peer& a() { return *a_; }
    Peer& b() { return *b_; }

    // `a` offers `file` as `name`, marked resumable right behind the offer when
    // asked, as a client does; the offer as `b` was told it.
    app::MetadataFields offer(const std::string& file, const std::string& name, bool resumable) {
        a().send(app::composeFileMetadata(id_, static_cast<std::int64_t>(file.size()),
                                          "application/octet-stream", name));
        if (resumable)
            a().send("resumable " + id_);
        auto o = app::parseMetadata(b().expect("Metadata "));
        EXPECT_TRUE(o);
        return o.value_or(app::MetadataFields{});
    }
    static std::string target(const app::MetadataFields& o) {
        return "/download/" + httptext::encodeSegment(o.key) + "/" +
               httptext::encodeSegment(o.fileName);
    }
    // The status of an answer that comes at once.
    int status(const std::string& path, const std::vector<std::string>& headers) {
        RawDownload d(relay().downloadEndpoint(), path, headers);
        EXPECT_TRUE(d.ok()) << d.error();
        return d.readHead();
    }

    // `b` accepts the offer and downloads it; the download is cut after `cutAt`
    // bytes (at least), and `a` hears that its transfer failed. `whileRunning` is
    // called while the download runs. The bytes that came before the cut.
    std::string cutFirst(const app::MetadataFields& o, const std::string& file, std::size_t cutAt,
                         const std::function<void()>& whileRunning = {}) {
        b().send(app::composeFileAccepted(id_));
        a().expect("Accepted");
        Uploader up(a(), id_, file, 0);
        RawDownload d(relay().downloadEndpoint(), target(o), {}, kReceiveBuffer);
        EXPECT_EQ(d.readHead(), 200) << d.head();
        d.readBody(cutAt);
        if (whileRunning)
            whileRunning();
        std::string got = d.body();
        d.cut();
        a().expect("TransferFailed ");
        up.stop();
        return got;
    }

    // The download resumed from `from`: 206 with its head, `a` asked to send from
    // there. Read to the end, or cut after the file's first `cutAt` bytes (then
    // `a` hears the failure). The bytes that came.
    std::string resume(const app::MetadataFields& o, const std::string& file, std::uint64_t from,
                       std::uint64_t cutAt = 0) {
        RawDownload d(relay().downloadEndpoint(), target(o), {range(from)}, kReceiveBuffer);
        EXPECT_TRUE(d.ok()) << d.error();
        EXPECT_EQ(a().expect("ResumeFrom "), "ResumeFrom " + std::to_string(from));
        Uploader up(a(), id_, file, from);
        EXPECT_EQ(d.readHead(), 206) << d.head();
        EXPECT_EQ(d.header("Content-Range"), "bytes " + std::to_string(from) + "-" +
                                                 std::to_string(file.size() - 1) + "/" +
                                                 std::to_string(file.size()));
        EXPECT_EQ(d.header("Content-Length"), std::to_string(file.size() - from));
        if (cutAt == 0) {
            // As many as the head said: a proxy may keep the connection a while.
            d.readBody(file.size() - from);
            up.finish();
            return d.body();
        }
        d.readBody(cutAt - from);
        std::string got = d.body();
        d.cut();
        a().expect("TransferFailed ");
        up.stop();
        return got;
    }

    unsigned short uploadersMetrics() { return metricsPort(relay().process(0)); }

    // The most file bytes that can wait between a transfer and the test's reader once
    // the relay has written them: in the relay's socket, in the proxy's two sockets
    // and its buffers, and in the reader's socket (the system doubles what is asked).
    std::uint64_t inFlight() const {
        std::uint64_t bytes = autotunedMax("tcp_wmem") + 2 * kReceiveBuffer;
        if (relay().proxied())
            bytes += autotunedMax("tcp_rmem") + autotunedMax("tcp_wmem") + kProxyBuffers;
        return bytes;
    }
    // What a cut may have taken from the uploader that never reached the reader: the
    // transfer's buffer and a block past it, and what was in flight.
    std::uint64_t cutSlack() const { return kTransferBuffer + 2 * kBlock + inFlight(); }
    // A file size whose download cut after `cutAt` bytes cannot have been written
    // whole by the relay before the cut: the cut fails its transfer, never delivers it.
    std::uint64_t sizeToCutAt(std::uint64_t cutAt) const {
        return (cutAt + cutSlack()) / kMiB * kMiB + 8 * kMiB + 77;
    }

    std::unique_ptr<Peer> a_, b_;
    std::string id_;
};

// The pieces, one after the other, are the file's bytes: no more, no fewer (and
// no megabytes printed when they differ).
void expectWhole(std::initializer_list<std::string_view> pieces, std::string_view file) {
    std::size_t at = 0;
    for (const auto piece : pieces) {
        EXPECT_TRUE(file.substr(at, piece.size()) == piece) << "the bytes from " << at << " differ";
        at += piece.size();
    }
    EXPECT_EQ(at, file.size());
}

TEST_P(RelayResume, aRangedDownloadResumesOnlyACutDownloadAndFromWhereItStopped) {
    startWith({});
    join();
    const std::size_t cutAt = 4 * kMiB;
    const auto file = testsupport::randomBytes(sizeToCutAt(cutAt), 7);

    // Not marked resumable: neither before nor after a cut.
    const auto plain = offer(file, "plain.bin", false);
    EXPECT_EQ(status(target(plain), {range(1)}), 416) << "not resumable, never accepted";
    const auto plainCut = cutFirst(plain, file, cutAt);
    EXPECT_EQ(status(target(plain), {range(plainCut.size())}), 416) << "not resumable";

    const auto o = offer(file, "data.bin", true);
    EXPECT_EQ(status(target(o), {range(1)}), 416) << "never accepted";
    const auto first = cutFirst(
        o, file, cutAt, [&] { EXPECT_EQ(status(target(o), {range(1)}), 416) << "still running"; });
    const auto n = first.size();
    ASSERT_GE(n, cutAt);
    const std::string unknownKey = "/download/" + std::string(32, '0') + "/data.bin";
    const std::string otherName = "/download/" + httptext::encodeSegment(o.key) + "/other.bin";
    const struct {
        const char* what;
        std::string path;
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {"from 0", target(o), {range(0)}, 416},
        {"from the size", target(o), {range(file.size())}, 416},
        {"past the size", target(o), {range(file.size() + 1)}, 416},
        {"beyond what reached the download", target(o), {range(file.size() - 1)}, 416},
        {"a closed range", target(o), {"Range: bytes=1-2"}, 416},
        {"a suffix range", target(o), {"Range: bytes=-5"}, 416},
        {"two ranges", target(o), {"Range: bytes=1-,5-"}, 416},
        {"two ranges, closed", target(o), {"Range: bytes=1-2,4-5"}, 416},
        {"another unit", target(o), {"Range: items=1-"}, 416},
        {"not a number", target(o), {"Range: bytes=x-"}, 416},
        {"a sign", target(o), {"Range: bytes=+1-"}, 416},
        {"two Range headers", target(o), {range(1), range(2)}, 416},
        {"an unknown key", unknownKey, {range(1)}, 404},
        {"another name", otherName, {range(1)}, 404},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status(c.path, c.headers), c.status) << c.what;

    // Refused ranges changed nothing: the download resumes where it stopped.
    const auto rest = resume(o, file, n);
    expectWhole({first, rest}, file);
    EXPECT_EQ(status(target(o), {}), 404) << "delivered, and no new acceptance";
    // Delivered: its end may still have been in socket buffers when a connection
    // broke, so the end is served again.
    const auto tail = resume(o, file, file.size() - 1000);
    EXPECT_TRUE(tail == std::string_view(file).substr(file.size() - 1000));
}

TEST_P(RelayResume, aDownloadCutTwiceArrivesWhole) {
    startWith({});
    const auto port = uploadersMetrics();
    join();
    const std::uint64_t firstCut = 4 * kMiB, secondCut = 8 * kMiB;
    const auto file = testsupport::randomBytes(sizeToCutAt(secondCut), 11);
    const auto o = offer(file, "twice.bin", true);
    const auto first = cutFirst(o, file, firstCut);
    const auto second = resume(o, file, first.size(), secondCut);
    ASSERT_GE(first.size() + second.size(), secondCut);
    const auto third = resume(o, file, first.size() + second.size());
    expectWhole({first, second, third}, file);
    EXPECT_EQ(metric(port, "ferrovane_transfers_resumed_total"), 2);
    EXPECT_EQ(metric(port, "ferrovane_relay_transfers_failed_total{reason=\"download_lost\"}"), 2);
    EXPECT_EQ(metric(port, "ferrovane_relay_transfers_completed_total"), 1);
}

TEST_P(RelayResume, theBytesBeforeACutAreNotTakenFromTheUploaderAgain) {
    startWith({});
    const auto port = uploadersMetrics();
    const auto uploadedBefore = metric(port, "ferrovane_upload_bytes_total");
    join();
    // Cut at half, and so large that sending the first half again could not hide
    // in the slack of the cut.
    const std::uint64_t size =
        std::max<std::uint64_t>(kDeliveredResumeWindow + 4 * kMiB, sizeToCutAt(2 * cutSlack()));
    const auto file = testsupport::randomBytes(size, 13);
    const auto o = offer(file, "half.bin", true);
    const auto first = cutFirst(o, file, size / 2);
    ASSERT_GT(first.size(), cutSlack());
    const auto rest = resume(o, file, first.size());
    expectWhole({first, rest}, file);
    const auto uploaded = metric(port, "ferrovane_upload_bytes_total") - uploadedBefore;
    EXPECT_GE(uploaded, static_cast<double>(size));
    EXPECT_LE(uploaded, static_cast<double>(size + cutSlack()))
        << "slack " << cutSlack() << " bytes";
    // Delivered: from further back than what buffers can hold, the download saw it.
    EXPECT_EQ(status(target(o), {range(size - kDeliveredResumeWindow - 1)}), 416);
}

TEST_P(RelayResume, anUploaderThatCannotSendFromThereGivesTheDownload409) {
    startWith({});
    const auto port = uploadersMetrics();
    join();
    const auto file = testsupport::randomBytes(sizeToCutAt(2 * kMiB), 5);
    const auto o = offer(file, "changed.bin", true);
    const auto first = cutFirst(o, file, 2 * kMiB);
    {
        RawDownload d(relay().downloadEndpoint(), target(o), {range(first.size())});
        EXPECT_EQ(a().expect("ResumeFrom "), "ResumeFrom " + std::to_string(first.size()));
        a().send("resumeRefused " + id_);
        EXPECT_EQ(d.readHead(), 409) << d.head();
        EXPECT_EQ(d.header("Content-Length"), "44");
        d.readBody(44);
        EXPECT_EQ(d.body(), "The sender cannot send the file from there.\n");
        a().expect("TransferFailed ");
    }
    EXPECT_TRUE(relay().waitForLog("the uploader cannot send from there"));
    EXPECT_EQ(metric(port, "ferrovane_relay_transfers_failed_total{reason=\"resume_refused\"}"), 1);
    EXPECT_EQ(status(target(o), {range(first.size())}), 416) << "its latest transfer was refused";

    // A transfer that failed for its upload's sake does not resume either.
    const auto shortOne = offer(file, "short.bin", true);
    b().send(app::composeFileAccepted(id_));
    a().expect("Accepted");
    const auto started = testsupport::countOf(relay().log(), "download started");
    RawDownload d(relay().downloadEndpoint(), target(shortOne), {}, kReceiveBuffer);
    ASSERT_TRUE(relay().waitForLog("download started", relaytest::kWait, started + 1));
    for (std::uint64_t n = 0; n < 4; ++n)
        a().send(app::composeFileBlock(id_, n, std::string_view(file).substr(n * kBlock, kBlock)));
    a().send(app::composeFileSent(id_));
    EXPECT_EQ(d.readHead(), 200);
    d.readToEnd();
    EXPECT_LT(d.body().size(), file.size()) << "cut short";
    a().expect("TransferFailed ");
    EXPECT_EQ(status(target(shortOne), {range(kBlock)}), 416) << "its upload ended short";
}

TEST_P(RelayResume, resumableMarksTheOfferItFollowsAndEachMessageKeepsItsRules) {
    startWith({});
    join();
    const auto file = testsupport::randomBytes(sizeToCutAt(2 * kMiB), 3);
    // Sent back to back, each message behind an offer finds that offer: on a
    // cluster the offer reaches the uploader's node through Redis first.
    const struct {
        const char* what;
        bool secondMarked;
        int status;
    } orders[] = {
        {"a marked offer replaced by a marked one", true, 206},
        {"a marked offer replaced by an unmarked one", false, 416},
    };
    for (const auto& c : orders) {
        SCOPED_TRACE(c.what);
        (void)offer(file, "first.bin", true);
        const auto second = offer(file, "second.bin", c.secondMarked);
        const auto cut = cutFirst(second, file, 2 * kMiB);
        if (c.status == 206) {
            const auto rest = resume(second, file, cut.size());
            expectWhole({cut, rest}, file);
        } else {
            EXPECT_EQ(status(target(second), {range(cut.size())}), c.status);
        }
    }

    // Refused, each counted and logged by its keyword.
    Peer stranger(relay().endpoint(0));
    const struct {
        Peer* from;
        std::string message;
        std::string logged;
    } refusals[] = {
        {&stranger, "resumable " + id_, "refused resumable for channel="},
        {&a(), "resumable no-such-channel", "refused resumable for channel="},
        {&a(), "resumeRefused " + id_, "refused resumeRefused for channel="},
        {&stranger, "resumeRefused " + id_, "refused resumeRefused for channel="},
        {&a(), "resumable", "refused unknown message"},
        {&a(), "resumable " + id_ + " more", "refused unknown message"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.message);
        const auto before = testsupport::countOf(relay().log(), r.logged);
        r.from->send(r.message);
        EXPECT_TRUE(relay().waitForLog(r.logged, relaytest::kWait, before + 1));
    }
    // With nothing offered in its channel, a member's mark is refused too.
    Peer c(relay().endpoint(0)), d(relay().endpoint(1));
    const auto empty = relaytest::establish(c, d);
    const auto before = testsupport::countOf(relay().log(), "nothing offered");
    c.send("resumable " + empty);
    EXPECT_TRUE(relay().waitForLog("nothing offered", relaytest::kWait, before + 1));
}

TEST_P(RelayResume, aRelayWithoutExtensionsRefusesTheMessagesAndIgnoresRange) {
    startWith({"--without-extensions"});
    join();
    const auto file = testsupport::randomBytes(3 * kMiB + 5, 9);
    const std::string unknown = "refused unknown message";
    const auto before = testsupport::countOf(relay().log(), unknown);
    const auto o = offer(file, "plain.bin", true);
    a().send("resumeRefused " + id_);
    EXPECT_TRUE(relay().waitForLog(unknown, relaytest::kWait, before + 2));

    b().send(app::composeFileAccepted(id_));
    a().expect("Accepted");
    Uploader up(a(), id_, file, 0);
    RawDownload d(relay().downloadEndpoint(), target(o), {range(kBlock)});
    EXPECT_EQ(d.readHead(), 200) << d.head();
    EXPECT_EQ(d.header("Content-Length"), std::to_string(file.size()));
    EXPECT_TRUE(d.header("Content-Range").empty());
    d.readBody(file.size());
    up.finish();
    expectWhole({d.body()}, file);
}

ON_EACH_RELAY(RelayResume);

} // namespace
