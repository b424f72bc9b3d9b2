// SendTheFile from an offset ("ResumeFrom N") against a loopback server that collects
// what arrives: the blocks carry exactly the bytes from N, numbered from 0; progress,
// byte count and digest are of the whole file; an upload that cannot start there
// sends nothing.
#include "app/digest_checkpoints.hpp"
#include "app/protocol.hpp"
#include "client_fixture.hpp"
#include "e2ee/records.hpp"
#include "support/fail_count.hpp"
#include "support/file_faults.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <limits>

namespace clienttest {
namespace {

using namespace std::chrono_literals;

// Runs uploads that start at a byte offset over a real loopback connection and compares what the
// server read with the tail of the expected bytes. Where data goes out, a second thread reads the
// connection while SendTheFile writes on the test's own thread, and its future is joined before
// the data is checked. Where nothing may go out, a marker message sent afterwards has to be the
// first thing the server reads. Offsets count bytes on the wire, so a sealed file can start at
// multiples of this record size, while progress, byte counts and digests count the file's own
// bytes.
constexpr std::uint64_t kCipherRecord = e2ee::kRecordCipherBytes;

// The blocks' data joined, checking their numbering, until "FileSent <id>".
std::string collectBlocks(websocket::Connection& conn, const std::string& channelId) {
    std::string data;
    for (std::uint64_t block = 0;; ++block) {
        auto got = conn.read();
        // A read error ends the loop too, with the data so far, so a broken connection shows up as
        // a mismatch in the caller's comparison.
        if (got.error || got.payload == app::composeFileSent(channelId))
            return data;
        // appendFileBlockHeader appends, so each round needs an empty string. Its final length is
        // also where the block's data begins.
        std::string header;
        app::appendFileBlockHeader(header, channelId, block);
        EXPECT_EQ(got.payload.compare(0, header.size(), header), 0) << "block " << block;
        data.append(got.payload, header.size());
    }
}

// A source that can only start at its beginning, as one without seek() is.
class OnceThrough final : public app::OfferSource {
public:
    std::size_t read(char*, std::size_t, std::error_code&) override { return 0; }
    std::uint64_t size(std::error_code&) const override { return 100000; }
};

// The offered file, noting the lowest byte any read started at.
class WatchedSource final : public app::OfferSource {
public:
    WatchedSource(const std::filesystem::path& path, const platform::FileStamp& stamp)
        : file_(path, stamp, error_) {}
    bool open() const { return file_.open(); }
    std::size_t read(char* out, std::size_t size, std::error_code& error) override {
        lowestRead = std::min(lowestRead, at_);
        const auto got = file_.read(out, size, error);
        // Advances by what was really read, so the position stays right after a short read.
        at_ += got;
        return got;
    }
    std::uint64_t size(std::error_code& error) const override { return file_.size(error); }
    std::error_code seek(std::uint64_t offset) override {
        at_ = offset;
        return file_.seek(offset);
    }

    std::uint64_t lowestRead = std::numeric_limits<std::uint64_t>::max();

private:
    // Has to stand before file_: members are initialised in the order of their declaration, and
    // file_'s constructor is handed this one.
    std::error_code error_;
    app::FileSource file_;
    std::uint64_t at_ = 0;
};

// Gives each test one connected client and the server's end of its connection. Members are
// destroyed in reverse order, so the client goes before the server.
class UploadResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.clearProxies();
        client = app::NewClient(app::endpointUrl(server.endpoint()));
        ASSERT_FALSE(client->InitWebSocket());
        conn = server.nextConnection();
        ASSERT_TRUE(conn);
    }

    // The first message the server gets after everything the client sent so far.
    void expectNothingSent() {
        // Messages arrive in the order they were sent, so a stray block or FileSent would be read
        // in place of the marker. Reading the marker also leaves the connection empty for the next
        // case.
        ASSERT_FALSE(client->WriteMessage("marker"));
        EXPECT_EQ(conn->read().payload, "marker") << "something went out";
    }

    DevCerts certs;
    testsupport::TrustCa trust{certs.files().ca};
    testsupport::ScopedEnv env;
    WsServer server{certs};
    std::unique_ptr<app::Client> client;
    std::shared_ptr<websocket::Connection> conn;
    testsupport::TempDir dir;
};

struct Sent {
    app::UploadResult result;
    std::string data;
    std::string console;
    std::vector<app::ProgressReport> reports;
};

TEST_F(UploadResumeTest, aPlainFileGoesOutFromTheOffset) {
    const std::string bytes = testsupport::randomBytes(5 * 32768 + 123, 21);
    const auto path = dir / "offered.bin";
    testsupport::writeFile(path, bytes);
    std::error_code error;
    const auto stamp = platform::fileStamp(path, error);
    ASSERT_FALSE(error);
    // The file has 163963 bytes, five full blocks and 123 more. The offsets fall inside the first
    // block, on a block boundary, in the middle of a block and on the last byte.
    for (const std::uint64_t from : {std::uint64_t{1}, std::uint64_t{32768}, std::uint64_t{100000},
                                     std::uint64_t{bytes.size() - 1}}) {
        SCOPED_TRACE(from);
        app::FileSource source(path, stamp, error);
        ASSERT_TRUE(source.open());
        app::TransferOptions options;
        options.from = from;
        options.sha256 = true;
        Sent sent;
        options.progress = [&](const app::ProgressReport& r) { sent.reports.push_back(r); };
        auto received = std::async(std::launch::async, [&] { return collectBlocks(*conn, "abc"); });
        testing::internal::CaptureStdout();
        sent.result = client->SendTheFile(source, "abc", options);
        sent.console = testing::internal::GetCapturedStdout();
        sent.data = received.get();

        EXPECT_TRUE(sent.result.complete);
        EXPECT_FALSE(sent.result.resumeError);
        EXPECT_EQ(sent.console, "EOF\n");
        EXPECT_EQ(sent.data, bytes.substr(from));
        // Rounded up, with blocks cut from the offset and not on a grid laid from the file's
        // start: from 100000 there are 63963 bytes left, which take two blocks, where such a grid
        // would give three.
        EXPECT_EQ(sent.result.blocks, (bytes.size() - from + 32767) / 32768);
        EXPECT_EQ(sent.result.bytesSent, bytes.size());
        EXPECT_EQ(sent.result.sha256, testsupport::sha256Hex(bytes)) << "the whole file's";
        ASSERT_FALSE(sent.reports.empty());
        for (const auto& r : sent.reports)
            EXPECT_GE(r.done, from);
        EXPECT_EQ(sent.reports.back().done, bytes.size());
        EXPECT_EQ(sent.reports.back().total, bytes.size());
    }
}

// A sealed upload from record k: the tail of the very record stream a whole upload
// sends, which an opener from record k opens to the file's bytes from k * 64 KiB.
TEST_F(UploadResumeTest, aSealedFileGoesOutFromARecordBoundary) {
    e2ee::FileKey key;
    key.bytes.fill(9);
    const std::string bytes = testsupport::randomBytes(4 * e2ee::kRecordPlainBytes + 999, 22);
    const auto path = dir / "sealed.bin";
    testsupport::writeFile(path, bytes);
    // The reference stream is sealed apart from the upload, so the comparison below relies on the
    // same key, size and bytes giving the same records.
    e2ee::RecordSealer whole(key, bytes.size());
    std::string stream;
    ASSERT_FALSE(whole.seal(bytes, stream));
    ASSERT_FALSE(whole.finish(stream));
    // The file has five records, four full and one of 999 bytes. Starting at record 4 leaves just
    // that short one, 1015 bytes on the wire.
    for (const std::uint64_t k : {1u, 2u, 4u}) {
        SCOPED_TRACE(k);
        // In wire bytes, 65552 to a record: k = 2 gives 131104, which stands for 131072 bytes of
        // the file.
        const std::uint64_t from = k * kCipherRecord;
        app::TransferOptions options;
        options.from = from;
        options.sha256 = true;
        Sent sent;
        options.progress = [&](const app::ProgressReport& r) { sent.reports.push_back(r); };
        auto received = std::async(std::launch::async, [&] { return collectBlocks(*conn, "abc"); });
        testing::internal::CaptureStdout();
        sent.result = client->SendTheFile(path.string(), "abc", options, {key, bytes.size()});
        sent.console = testing::internal::GetCapturedStdout();
        sent.data = received.get();

        EXPECT_TRUE(sent.result.complete);
        EXPECT_EQ(sent.console, "EOF\n");
        EXPECT_TRUE(sent.data == stream.substr(from)) << "not the stream's tail";
        EXPECT_EQ(sent.result.bytesSent, bytes.size());
        EXPECT_EQ(sent.result.sha256, testsupport::sha256Hex(bytes));
        ASSERT_FALSE(sent.reports.empty());
        EXPECT_GE(sent.reports.front().done, k * e2ee::kRecordPlainBytes);
        EXPECT_EQ(sent.reports.back().done, bytes.size());

        std::string plain;
        // The opener gets the whole file's size and the record to start from, so the tail opens as
        // records k onwards rather than as a shorter stream from record 0.
        e2ee::RecordOpener opener(
            key, bytes.size(),
            [&](std::string_view piece) {
                plain.append(piece);
                return true;
            },
            k);
        EXPECT_FALSE(opener.open(sent.data));
        EXPECT_FALSE(opener.finish());
        EXPECT_TRUE(plain == bytes.substr(k * e2ee::kRecordPlainBytes));
    }
}

// An upload of the offer leaves its digest's checkpoints in the offer's memo, every
// 4 MiB: a later one from an offset reads again only from the latest checkpoint at or
// below it, and its digest is still the whole file's.
TEST_F(UploadResumeTest, aResumedUploadWithTheOffersMemoReadsOnlyFromItsLastCheckpoint) {
    constexpr std::uint64_t MiB = 1 << 20;
    // The readsFrom values below are worked out for checkpoints at 4 and 8 MiB; another spacing
    // has to stop the build here.
    static_assert(app::DigestCheckpoints::kEvery == 4 * MiB);
    e2ee::FileKey key;
    key.bytes.fill(5);
    const std::string bytes = testsupport::randomBytes(10 * MiB + 123, 25);
    const auto path = dir / "offered.bin";
    testsupport::writeFile(path, bytes);
    e2ee::RecordSealer whole(key, bytes.size());
    std::string stream;
    ASSERT_FALSE(whole.seal(bytes, stream));
    ASSERT_FALSE(whole.finish(stream));
    std::error_code error;
    const auto stamp = platform::fileStamp(path, error);
    ASSERT_FALSE(error);
    constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* what;
        bool sealed;
        bool memo;
        // A resumed upload fills the memo as well: from 2 MiB + 7 it still hashes the file from
        // byte 0 and so passes both 4 and 8 MiB.
        std::uint64_t earlier; // the wire offset of the upload that filled the memo
        std::uint64_t from;    // of the resumed one
        // The lowest byte the resumed upload reads, counted in the file's own bytes even where
        // from counts sealed ones. Skipping 150 records means a plain offset of 150 * 65536 =
        // 9830400, past 8 MiB, so reading starts at 8388608; skipping 100 means 6553600, so the
        // checkpoint at 4 MiB serves.
        std::uint64_t readsFrom;
    } cases[] = {
        {"plain, without a memo", false, false, none, 9 * MiB + 5, 0},
        {"plain, before the first checkpoint", false, true, 0, 4 * MiB - 1, 0},
        {"plain, at a checkpoint", false, true, 0, 8 * MiB, 8 * MiB},
        {"plain, past the last checkpoint", false, true, 0, 9 * MiB + 5, 8 * MiB},
        {"plain, the memo left by a resumed upload", false, true, 2 * MiB + 7, 9 * MiB + 5,
         8 * MiB},
        {"sealed, without a memo", true, false, none, 150 * kCipherRecord, 0},
        {"sealed", true, true, 0, 150 * kCipherRecord, 8 * MiB},
        {"sealed, the memo left by a resumed upload", true, true, 10 * kCipherRecord,
         100 * kCipherRecord, 4 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app::TransferOptions options;
        options.sha256 = true;
        // Each case gets a memo of its own, so no checkpoint carries over from another case.
        if (c.memo)
            options.checkpoints = std::make_shared<app::DigestCheckpoints>();
        // Both uploads of a case go through the same options, so the second finds the checkpoints
        // the first left in the shared memo. The source is new each time, so lowestRead belongs to
        // one upload.
        const auto send = [&](std::uint64_t from) {
            WatchedSource source(path, stamp);
            EXPECT_TRUE(source.open());
            options.from = from;
            auto received =
                std::async(std::launch::async, [&] { return collectBlocks(*conn, "abc"); });
            testing::internal::CaptureStdout();
            const auto result =
                c.sealed ? client->SendTheFile(source, "abc", options, {key, bytes.size()})
                         : client->SendTheFile(source, "abc", options);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "EOF\n");
            const std::string data = received.get();
            EXPECT_TRUE(result.complete);
            EXPECT_TRUE(data == (c.sealed ? stream : bytes).substr(from)) << "from " << from;
            EXPECT_EQ(result.sha256, testsupport::sha256Hex(bytes)) << "from " << from;
            return source.lowestRead;
        };
        if (c.earlier != none)
            send(c.earlier);
        EXPECT_EQ(send(c.from), c.readsFrom);
    }
}

TEST_F(UploadResumeTest, anUploadThatCannotStartAtItsOffsetSendsNothing) {
    e2ee::FileKey key;
    key.bytes.fill(3);
    const std::string bytes = testsupport::randomBytes(3 * e2ee::kRecordPlainBytes + 5, 23);
    // Three full records and one of 5 bytes. No record starts at the end of the stream, so that
    // offset is refused like one inside a record.
    const auto cipherSize = e2ee::cipherSize(bytes.size());
    const struct {
        const char* what;
        std::uint64_t from;
        bool sealed;
        void (*change)(const std::filesystem::path&);
        std::error_code error;
    } cases[] = {
        {"sealed, inside a record", kCipherRecord - 1, true, nullptr,
         app::UploadError::notARecordBoundary},
        {"sealed, one byte past a boundary", kCipherRecord + 1, true, nullptr,
         app::UploadError::notARecordBoundary},
        {"sealed, at the stream's end", cipherSize, true, nullptr,
         app::UploadError::notARecordBoundary},
        {"touched since the offer", 1000, false,
         [](const std::filesystem::path& p) {
             // Size and contents stay the same, so the modification time alone tells the file from
             // its stamp.
             std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + 2s);
         },
         app::UploadError::sourceChanged},
        {"sealed, touched since the offer", kCipherRecord, true,
         [](const std::filesystem::path& p) {
             std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + 2s);
         },
         app::UploadError::sourceChanged},
        {"removed since the offer", 1000, false,
         [](const std::filesystem::path& p) { std::filesystem::remove(p); },
         std::make_error_code(std::errc::no_such_file_or_directory)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / "offered.bin";
        testsupport::writeFile(path, bytes);
        std::error_code error;
        const auto stamp = platform::fileStamp(path, error);
        app::FileSource source(path, stamp, error);
        ASSERT_TRUE(source.open());
        // The change comes after the stamp is taken and the source is open, so it is left to
        // SendTheFile to notice it. A touch made earlier would be part of the stamp.
        if (c.change)
            c.change(path);
        app::TransferOptions options;
        options.from = c.from;
        options.sha256 = true;
        testing::internal::CaptureStdout();
        const auto result = c.sealed
                                ? client->SendTheFile(source, "abc", options, {key, bytes.size()})
                                : client->SendTheFile(source, "abc", options);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the caller says why";
        // Compared as a condition: a missing file may be reported with the system category's code,
        // which matches the generic condition but does not equal the generic code in the table.
        EXPECT_TRUE(result.resumeError == c.error.default_error_condition())
            << result.resumeError.message();
        EXPECT_FALSE(result.complete);
        EXPECT_EQ(result.blocks, 0u);
        expectNothingSent();
    }
    OnceThrough once;
    app::TransferOptions options;
    options.from = 10;
    const auto result = client->SendTheFile(once, "abc", options);
    EXPECT_EQ(result.resumeError, std::errc::operation_not_supported);
    EXPECT_EQ(result.blocks, 0u);
    expectNothingSent();
}

// Every read of a resumed upload fails in turn (the n-th and all after it): one of the
// bytes before the offset (read for the whole file's digest) leaves nothing sent and
// says why in resumeError; one after it stops the upload as any read error does; the
// run without a failure sends exactly the bytes from the offset.
TEST_F(UploadResumeTest, everyFailedReadOfAResumedUploadStopsItWithoutFileSent) {
    const std::string bytes = testsupport::randomBytes(3 * 32768 + 100, 24);
    // Reads take up to 32768 bytes: 32768 and 7232 before the offset, then 32768 and 25636 after
    // it, and a last one that finds the end.
    const std::uint64_t from = 40000; // two reads before it, three from it to the end
    const auto path = dir / "offered.bin";
    testsupport::writeFile(path, bytes);
    std::error_code error;
    const auto stamp = platform::fileStamp(path, error);
    std::size_t run = 0;
    const auto failedRuns = testsupport::runUntilNoFailure([&](testsupport::FailCount& count) {
        SCOPED_TRACE("run " + std::to_string(++run));
        app::FileSource source(path, stamp, error);
        ASSERT_TRUE(source.open());
        app::TransferOptions options;
        options.from = from;
        options.sha256 = true;
        // This reader stops at the marker instead of at FileSent, because a failed upload sends no
        // FileSent and waiting for one would not end.
        auto received = std::async(std::launch::async, [&] {
            std::pair<std::string, bool> got; // the blocks' data, and whether FileSent came
            for (;;) {
                auto message = conn->read();
                if (message.error || message.payload == "marker")
                    return got;
                // A block's header ends at the first line feed, so cutting there keeps the data
                // whole even if it contains line feeds itself.
                if (message.payload == app::composeFileSent("abc"))
                    got.second = true;
                else
                    got.first.append(message.payload.substr(message.payload.find('\n') + 1));
            }
        });
        testing::internal::CaptureStdout();
        app::UploadResult result;
        {
            // The faults cover the upload alone: the source was opened before, and the scope ends
            // before the checks, so neither adds to the count of reads.
            testsupport::FileFaults faults(path, count);
            result = client->SendTheFile(source, "abc", options);
        }
        const std::string said = testing::internal::GetCapturedStdout();
        // Sent whether the upload succeeded or not, as it ends the reading thread; it has to come
        // before received.get().
        ASSERT_FALSE(client->WriteMessage("marker"));
        const auto [data, fileSent] = received.get();
        if (!count.injected()) {
            EXPECT_TRUE(result.complete);
            EXPECT_TRUE(fileSent);
            EXPECT_EQ(data, bytes.substr(from));
            EXPECT_EQ(result.sha256, testsupport::sha256Hex(bytes));
            return;
        }
        EXPECT_FALSE(result.complete);
        EXPECT_FALSE(fileSent);
        // What did arrive has to be a prefix of the tail. In run 5, where the read that finds the
        // end fails, it is the whole tail, and still no FileSent follows.
        EXPECT_EQ(data, bytes.substr(from, data.size()));
        if (run <= 2) {
            EXPECT_EQ(result.resumeError, std::errc::io_error) << result.resumeError.message();
            EXPECT_EQ(result.blocks, 0u);
            EXPECT_EQ(said, "");
        } else {
            EXPECT_FALSE(result.resumeError);
            EXPECT_EQ(said, "Error: reading file failed:  Input/output error\n");
        }
    });
    // Another number means that the upload reads in different steps, and then the split at run <=
    // 2 has to be worked out again.
    EXPECT_EQ(failedRuns, 5u) << "one run for each read";
}

} // namespace
} // namespace clienttest
