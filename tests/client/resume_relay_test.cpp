// A cut download resumed through the real relay over TLS on loopback: the receiver's
// first download stops part way (its writer gives up, so the connection to the relay
// closes under it), the relay tells the uploader the transfer failed, the receiver
// asks again from byte N with a Range request, the relay asks the uploader with
// "ResumeFrom N", and SendTheFile from N gives the download exactly the bytes from N.
// A file that changed since the offer is refused ("resumeRefused "), and the
// download ends with the relay's 409.
#include "app/client.hpp"
#include "app/download.hpp"
#include "app/protocol.hpp"
#include "app/url.hpp"
#include "e2ee/records.hpp"
#include "relay_client.hpp"
#include "support/dev_certs.hpp"
#include "support/environment.hpp"
#include "support/relay_process.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

std::string expectMessage(app::Client& client, const std::string& prefix) {
    const auto got = client.ReadMessage();
    EXPECT_FALSE(got.error) << "waiting for " << prefix << ": " << got.error.message();
    EXPECT_EQ(got.payload.substr(0, prefix.size()), prefix) << got.payload;
    return got.payload;
}

// The next message of `kind`, passing over others (the first upload's failure notice).
std::string awaitKind(app::Client& client, app::MessageKind kind) {
    for (;;) {
        const auto got = client.ReadMessage();
        if (got.error) {
            ADD_FAILURE() << "waiting for " << app::keyword(kind) << ": " << got.error.message();
            return {};
        }
        if (app::recognize(got.payload) == kind)
            return got.payload;
    }
}

using clienttest::connected;

class ResumeThroughTheRelay : public ::testing::Test {
protected:
    ResumeThroughTheRelay() { env.clearProxies(); }

    ScopedEnv env;
    RelayProcess relay{FERROVANE_RELAY_BINARY, {"--log-rate", "100000"}};
    TrustCa trust{relay.caFile()};
    TempDir dir{"ferrovane-resume"};
};

TEST_F(ResumeThroughTheRelay, theDownloadGetsExactlyTheBytesFromTheOffset) {
    // Well past what the relay and the sockets between hold, so the first upload is
    // still sending when the download stops.
    const std::string bytes = randomBytes(24u << 20, 31);
    e2ee::FileKey key;
    key.bytes.fill(5);
    const struct {
        const char* what;
        bool sealed;
        bool changeTheFile; // after the cut: the resume must be refused
    } cases[] = {
        {"plain", false, false},
        {"sealed", true, false},
        {"plain, the file touched after the cut", false, true},
        {"sealed, the file touched after the cut", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.write("offer.bin", bytes);
        std::error_code error;
        const auto stamp = platform::fileStamp(path, error);
        ASSERT_FALSE(error);
        // What travels: the file, or its record stream.
        std::string wire = bytes;
        if (c.sealed) {
            wire.clear();
            e2ee::RecordSealer sealer(key, bytes.size());
            ASSERT_FALSE(sealer.seal(bytes, wire));
            ASSERT_FALSE(sealer.finish(wire));
        }
        const app::SealedUpload sealed{key, bytes.size()};

        auto sender = connected(relay);
        auto receiver = connected(relay);
        ASSERT_TRUE(sender->announcesResume());
        ASSERT_FALSE(sender->WriteMessage(app::composeCreateShortId()));
        const auto id = app::createdChannelId(expectMessage(*sender, "Created "));
        ASSERT_FALSE(receiver->WriteMessage(app::composeJoinId(id)));
        expectMessage(*receiver, "AskPin");
        const auto ask = app::parseAskJoin(expectMessage(*sender, "AskJoin "));
        ASSERT_TRUE(ask);
        ASSERT_FALSE(receiver->WriteMessage(app::composePin(id, ask->pin)));
        expectMessage(*sender, "Joined");
        expectMessage(*receiver, "Joined");
        ASSERT_FALSE(sender->WriteMessage(app::composeFileMetadata(
            id, static_cast<std::int64_t>(wire.size()), "application/octet-stream", "offer.bin")));
        ASSERT_FALSE(sender->WriteMessage(app::composeResumable(id)));
        const auto offer = app::parseMetadata(expectMessage(*receiver, "Metadata "));
        ASSERT_TRUE(offer);
        ASSERT_FALSE(receiver->WriteMessage(app::composeFileAccepted(id)));
        expectMessage(*sender, "Accepted");
        const std::string url = app::downloadUrl(relay.endpoint(), offer->key, offer->fileName);

        // The first attempt: the download gives up after a few MiB.
        app::FileSource first(path, stamp, error);
        ASSERT_TRUE(first.open());
        testing::internal::CaptureStdout();
        auto upload = std::async(std::launch::async, [&] {
            return c.sealed ? sender->SendTheFile(first, id, {}, sealed)
                            : sender->SendTheFile(first, id, {});
        });
        std::string head;
        const auto cut = app::download(url, [&](std::string_view piece) {
            if (head.size() >= (3u << 20) + 12345)
                return false;
            head.append(piece);
            return true;
        });
        ASSERT_EQ(cut.failure.code, app::DownloadError::WriterFailed) << cut.failure.message();
        const auto firstUpload = upload.get();
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(firstUpload.complete);
        EXPECT_TRUE(firstUpload.failedAtRelay);
        ASSERT_TRUE(head == wire.substr(0, head.size()));

        // Plain: from the next byte; sealed: from the first record not taken whole.
        const std::uint64_t from =
            c.sealed ? head.size() / e2ee::kRecordCipherBytes * e2ee::kRecordCipherBytes
                     : head.size();
        if (c.changeTheFile)
            std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 2s);
        std::string tail;
        auto resumed = std::async(std::launch::async, [&] {
            app::DownloadOptions options;
            options.resumeFrom = from;
            options.expectedBytes = wire.size();
            return app::download(
                url,
                [&](std::string_view piece) {
                    tail.append(piece);
                    return true;
                },
                options);
        });
        const auto asked = app::resumeOffset(awaitKind(*sender, app::MessageKind::ResumeFrom));
        ASSERT_EQ(asked, from);
        app::FileSource again(path, stamp, error);
        ASSERT_TRUE(again.open());
        app::TransferOptions options;
        options.from = *asked;
        testing::internal::CaptureStdout();
        const auto second = c.sealed ? sender->SendTheFile(again, id, options, sealed)
                                     : sender->SendTheFile(again, id, options);
        const std::string said = testing::internal::GetCapturedStdout();
        if (second.resumeError) {
            ASSERT_FALSE(sender->WriteMessage(app::composeResumeRefused(id)));
        }
        const auto result = resumed.get();

        if (c.changeTheFile) {
            EXPECT_EQ(second.resumeError, app::UploadError::sourceChanged);
            EXPECT_EQ(second.blocks, 0u);
            EXPECT_EQ(result.failure.code, app::DownloadError::RangeRefused);
            EXPECT_EQ(result.httpStatus, 409);
            EXPECT_TRUE(tail.empty());
            continue;
        }
        EXPECT_FALSE(second.resumeError) << second.resumeError.message();
        EXPECT_TRUE(second.complete);
        EXPECT_EQ(said, "EOF\n");
        EXPECT_EQ(second.bytesSent, bytes.size());
        ASSERT_TRUE(result.ok()) << result.failure.message();
        EXPECT_EQ(result.httpStatus, 206);
        EXPECT_EQ(tail.size(), wire.size() - from);
        EXPECT_EQ(sha256Hex(wire.substr(0, from) + tail), sha256Hex(wire));
        if (c.sealed) {
            std::string plain;
            e2ee::RecordOpener opener(
                key, bytes.size(),
                [&](std::string_view piece) {
                    plain.append(piece);
                    return true;
                },
                from / e2ee::kRecordCipherBytes);
            EXPECT_FALSE(opener.open(tail));
            EXPECT_FALSE(opener.finish());
            EXPECT_EQ(sha256Hex(bytes.substr(0, from / e2ee::kRecordCipherBytes *
                                                    e2ee::kRecordPlainBytes) +
                                plain),
                      sha256Hex(bytes));
        }
    }
}

// The relay's own 101 answer, as it reaches the client: both extensions, or none.
TEST(ResumeAnnounced, byTheRelayUnlessItRunsWithoutExtensions) {
    ScopedEnv env;
    env.clearProxies();
    for (const bool without : {false, true}) {
        SCOPED_TRACE(without ? "--without-extensions" : "default");
        RelayProcess relay(FERROVANE_RELAY_BINARY,
                           without ? std::vector<std::string>{"--without-extensions"}
                                   : std::vector<std::string>{});
        TrustCa trust(relay.caFile());
        auto client = connected(relay);
        EXPECT_EQ(client->announcesResume(), !without);
        EXPECT_EQ(client->announcesEndToEnd(), !without);
    }
}

} // namespace
