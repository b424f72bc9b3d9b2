// An upload whose file reads fail, through the real relay over TLS on loopback: for
// n = 1, 2, 3, ... the n-th read of the file and every later one fail, until a run
// reads it whole. Each run sends the file, the sender leaves, and only then does
// the receiver download it: the relay keeps a transfer for the receiver after the
// sender has left only when the sender said "FileSent ". So a failed read must stop
// the upload with an error and leave the receiver with nothing; the run without a
// failure delivers the file whole.
#include "app/client.hpp"
#include "app/download.hpp"
#include "app/protocol.hpp"
#include "app/url.hpp"
#include "relay_client.hpp"
#include "support/dev_certs.hpp"
#include "support/environment.hpp"
#include "support/fail_count.hpp"
#include "support/file_faults.hpp"
#include "support/relay_process.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using namespace testsupport;

// The next message, which must begin with `prefix`.
std::string expectMessage(app::Client& client, const std::string& prefix) {
    const auto got = client.ReadMessage();
    EXPECT_FALSE(got.error) << "waiting for " << prefix << ": " << got.error.message();
    EXPECT_EQ(got.payload.substr(0, prefix.size()), prefix) << got.payload;
    return got.payload;
}

using clienttest::connected;

class UploadFaults : public ::testing::Test {
protected:
    UploadFaults() { env.clearProxies(); }

    ScopedEnv env;
    // All clients come from one address: no log line of theirs may be held back.
    RelayProcess relay{FERROVANE_RELAY_BINARY, {"--log-rate", "100000"}};
    TrustCa trust{relay.caFile()};
    TempDir dir{"ferrovane-upload-faults"};
};

TEST_F(UploadFaults, aFailedReadStopsTheUploadAndTheFileIsNeverReportedSent) {
    // Three whole blocks and a part: five reads, the last of which finds the end.
    const std::string bytes = randomBytes(3 * 32768 + 100, 5);
    const auto path = dir.write("offer.bin", bytes);
    std::size_t run = 0;
    const auto failedRuns = runUntilNoFailure([&](FailCount& count) {
        SCOPED_TRACE("run " + std::to_string(++run));
        auto sender = connected(relay);
        auto receiver = connected(relay);
        ASSERT_FALSE(sender->WriteMessage(app::composeCreateShortId()));
        const auto id = app::createdChannelId(expectMessage(*sender, "Created "));
        ASSERT_FALSE(id.empty());
        ASSERT_FALSE(receiver->WriteMessage(app::composeJoinId(id)));
        expectMessage(*receiver, "AskPin");
        const auto ask = app::parseAskJoin(expectMessage(*sender, "AskJoin "));
        ASSERT_TRUE(ask);
        ASSERT_FALSE(receiver->WriteMessage(app::composePin(id, ask->pin)));
        expectMessage(*sender, "Joined");
        expectMessage(*receiver, "Joined");
        ASSERT_FALSE(sender->WriteMessage(app::composeFileMetadata(
            id, static_cast<std::int64_t>(bytes.size()), "application/octet-stream", "offer.bin")));
        const auto offer = app::parseMetadata(expectMessage(*receiver, "Metadata "));
        ASSERT_TRUE(offer);
        ASSERT_FALSE(receiver->WriteMessage(app::composeFileAccepted(id)));
        expectMessage(*sender, "Accepted");

        // The relay holds the whole file without a download: it is smaller than the
        // relay's buffer for one transfer.
        testing::internal::CaptureStdout();
        app::UploadResult upload;
        {
            FileFaults faults(path, count);
            upload = sender->SendTheFile(path.string(), id);
        }
        const std::string said = testing::internal::GetCapturedStdout();
        sender->Close();
        ASSERT_TRUE(relay.waitForLog("channel closed channel=" + id));

        std::string received;
        if (count.injected()) {
            EXPECT_FALSE(upload.complete);
            EXPECT_EQ(said, "Error: reading file failed:  Input/output error\n");
            // Without "FileSent " the sender's leaving ends the transfer.
            EXPECT_TRUE(relay.waitForLog("transfer failed channel=" + id + ": channel closed",
                                         std::chrono::seconds(10)));
        } else {
            EXPECT_TRUE(upload.complete);
            EXPECT_EQ(said, "EOF\n");
        }
        const auto download =
            app::download(app::downloadUrl(relay.endpoint(), offer->key, offer->fileName),
                          [&](std::string_view piece) {
                              received.append(piece);
                              return true;
                          });
        if (count.injected()) {
            EXPECT_FALSE(download.ok()) << "the file was reported sent";
            EXPECT_TRUE(received.empty()) << received.size() << " bytes arrived";
        } else {
            EXPECT_TRUE(download.ok()) << download.failure.message();
            EXPECT_EQ(sha256Hex(received), sha256Hex(bytes));
        }
    });
    EXPECT_EQ(failedRuns, 5u) << "one run for each read";
}

} // namespace
