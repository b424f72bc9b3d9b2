// The sending window's side of a resumed download, against a scripted relay that
// announces resume/1: each offer is marked resumable, and "ResumeFrom N" sends the
// offered file from byte N, or refuses when the file is no longer the one offered.
#include "app/sha256.hpp"
#include "file_transfer.hpp"
#include "gui_fixture.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"
#include "two_windows.hpp"

#include <functional>
#include <gmock/gmock.h>
#include <thread>

namespace guitest {
namespace {

// Passed to the scripted server below, so the window learns of resume/1 when it connects; the
// "resumable abc" message after an offer depends on that.
const websocket::Connection::HeaderList kAnnounce{{"Ferrovane-Extensions", "e2e/1, resume/1"}};

TEST(ResumeUploadTest, resumeFromSendsTheOfferedFileFromThereOrRefusesOnceItChanged) {
    // Random bytes make a stream taken from the wrong place differ from the expected one. From
    // byte 123457 on, 200000 - 123457 = 76543 bytes remain to be sent.
    const std::string content = testsupport::randomBytes(200000);
    constexpr std::uint64_t kOffset = 123457;
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        const char* why; // empty: it is sent from the offset
    } cases[] = {
        {"unchanged", [](const std::filesystem::path&) {}, ""},
        {"grown", [&](const std::filesystem::path& p) { testsupport::writeFile(p, content + "!"); },
         "the file changed since it was offered"},
        {"touched",
         [](const std::filesystem::path& p) {
             // Size and content stay as they were, so the modification time is the one thing that
             // can give this change away.
             std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) +
                                                     std::chrono::hours(1));
         },
         "the file changed since it was offered"},
        {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); },
         "No such file or directory"},
    };
    testsupport::DevCerts certs;
    testsupport::TrustCa trust{certs.files().ca};
    testsupport::ScopedEnv env;
    env.clearProxies();
    testsupport::WsServer server{certs, testsupport::WsServer::Mode::websocket, kAnnounce};
    testsupport::TempDir dir;
    toolkit::App application;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device a(application, server.endpoint());
        a.relay = server.nextConnection();
        ASSERT_TRUE(a.relay);
        const auto path = dir / (std::string(c.name) + ".bin");
        testsupport::writeFile(path, content);
        gui::offerFile(path.string(), a.context());
        EXPECT_THAT(a.next(), testing::StartsWith("fileMetadata abc "));
        EXPECT_EQ(a.next(), "resumable abc");
        // The change comes after the offer and before the request, so the file has to be checked
        // again when ResumeFrom arrives.
        c.change(path);

        // Capturing starts before the uploader thread exists and ends after it is joined, so all
        // it prints is caught.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(
            a.relay->write(websocket::Opcode::text, "ResumeFrom " + std::to_string(kOffset)));
        // The request is handled on its own thread because this one must read the relay's side
        // meanwhile; otherwise a sender waiting for its blocks to be taken would wait for good.
        std::thread uploader([&] { a.handleOne(); });
        std::string stream;
        std::string last;
        // Blocks count from 0 although the data starts at kOffset. The first message without the
        // expected header ends the loop, so a skipped or repeated number lands in `last` and fails
        // the checks below.
        for (std::uint64_t block = 0;; ++block) {
            last = a.next();
            const std::string header = "FileBlock abc " + std::to_string(block) + " \n";
            if (!last.starts_with(header))
                break;
            stream.append(last, header.size());
        }
        uploader.join();
        const auto printed = testing::internal::GetCapturedStdout();
        if (!*c.why) {
            EXPECT_EQ(last, "FileSent abc");
            // Compared inside EXPECT_TRUE so that a mismatch reports the length and not tens of
            // kilobytes of binary data.
            EXPECT_TRUE(stream == content.substr(kOffset)) << stream.size() << " bytes sent";
            EXPECT_EQ(a.window.widgets.statusEntry->text(), "File sent");
            EXPECT_EQ(a.row(), "SHA-256 " + app::shortDigest(testsupport::sha256Hex(content)))
                << "the digest is the whole file's";
        } else {
            EXPECT_EQ(last, "resumeRefused abc");
            // A refusal must come before any block, not after part of the file.
            EXPECT_EQ(stream, "");
            EXPECT_THAT(printed, testing::ContainsRegex(
                                     std::string("Error: resuming the upload failed: +") + c.why));
            EXPECT_EQ(a.window.widgets.statusEntry->text(), "Sending file failed");
        }
    }
}

} // namespace
} // namespace guitest
