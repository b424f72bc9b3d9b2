// The receiving window's side of a cut download, against a scripted relay that
// announces resume/1 and a scripted download server whose first answer breaks off
// halfway: what the window asks for next and what it makes of each answer to that.
#include "app/sha256.hpp"
#include "file_transfer.hpp"
#include "gui_fixture.hpp"
#include "support/https_script_server.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"
#include "toolkit/file_writer.hpp"
#include "two_windows.hpp"

#include <gmock/gmock.h>

namespace guitest {
namespace {

using testsupport::ScriptedReply;

// Runs one 200000-byte download per table row and checks how the window recovers. The WebSocket
// server, certificates and application serve all rows, while each row gets its own device, HTTPS
// server and folder. A request without a Range header gets half the file and a dropped connection;
// a request with one gets the row's scripted reply. The requests made, the printed text, the
// window's state and the folder then show whether the file was saved whole or the download was
// given up.
const websocket::Connection::HeaderList kAnnounce{{"Ferrovane-Extensions", "e2e/1, resume/1"}};

TEST(ResumeDownloadTest, aBrokenAnswerIsAskedForTheRestAndEachAnswerToThatIsTakenAsItSays) {
    const std::string content = testsupport::randomBytes(200000);
    const std::size_t half = content.size() / 2;
    const std::string size = std::to_string(content.size());
    // The head must hold the status line and its headers, each ended by CRLF, because the blank
    // line that closes the headers is added here.
    const auto answer = [](const std::string& head, const std::string& body,
                           ScriptedReply::Ending ending = ScriptedReply::Ending::CloseNotify) {
        return ScriptedReply{head + "Connection: close\r\n\r\n" + body, ending};
    };
    // For the 200000 bytes this says bytes 100000-199999/200000 with a length of 100000: the
    // range's end is inclusive, hence the minus one.
    const std::string rest = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                             std::to_string(half) + "-" + std::to_string(content.size() - 1) + "/" +
                             size + "\r\nContent-Length: " + std::to_string(content.size() - half) +
                             "\r\n";
    const struct {
        const char* name;
        ScriptedReply resumed; // every answer to a request with a Range
        // Counts the first request too: 2 means one attempt to resume, 6 means five.
        std::size_t requests;
        const char* why; // after the first cut's error; empty: saved whole
    } cases[] = {
        {"the rest", answer(rest, content.substr(half)), 2, ""},
        {"409, the sender's file changed",
         answer("HTTP/1.1 409 Conflict\r\nContent-Length: 12\r\n", "file changed"), 2,
         "; it cannot resume: the file changed on the sender's side"},
        {"416", answer("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n", ""), 2,
         "; it cannot resume: the relay cannot resume it"},
        {"404", answer("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n", "not found"), 2,
         "; it cannot resume: the offer is gone"},
        {"the whole file again, as a server that ignores the range",
         answer("HTTP/1.1 200 OK\r\nContent-Length: " + size + "\r\n", content), 2,
         "; it cannot resume: the server did not resume the download at byte 100000 (HTTP "
         "status 200)"},
        {"the rest, broken before its first byte every time",
         answer(rest, "", ScriptedReply::Ending::DropTcp), 6, ""},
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
        Device b(application, server.endpoint());
        b.relay = server.nextConnection();
        ASSERT_TRUE(b.relay);
        // Without waits between attempts, the row that needs five of them finishes at once.
        b.state.downloads.backoff.fill(std::chrono::milliseconds(0));
        b.turn("Joined abc");
        b.turn("Metadata Incoming file:f.bin (195.3 KiB, application/octet-stream):f.bin:key1");
        testsupport::HttpsScriptServer https(certs.serverContext(), [&](const std::string& head) {
            if (head.find("\r\nRange: bytes=") != std::string::npos)
                return c.resumed;
            // The header promises 200000 bytes but only 100000 follow before the connection drops,
            // so the client can tell that the answer is incomplete.
            return answer("HTTP/1.1 200 OK\r\nContent-Length: " + size + "\r\n",
                          content.substr(0, half), ScriptedReply::Ending::DropTcp);
        });
        app::ClientTestAccess::pointAt(*b.client, https.endpoint());
        // The row's name becomes a directory name, so it must not contain a path separator.
        const auto folder = dir / c.name;
        std::filesystem::create_directory(folder);
        const auto saved = folder / "f.bin";
        std::error_code ec;
        auto writer = toolkit::FileWriter::create(saved, ec);
        ASSERT_FALSE(ec);
        testing::internal::CaptureStdout();
        gui::onSaveTargetChosen(std::move(writer), {}, b.context());
        b.state.downloads.wait();
        application.waitIdle();
        const auto printed = testing::internal::GetCapturedStdout();

        const auto requests = https.requests();
        ASSERT_EQ(requests.size(), c.requests) << printed;
        // Request 0 is the original one without a range. The offset stays at 100000 even over five
        // attempts, since those replies break off before delivering a byte.
        for (std::size_t i = 1; i < requests.size(); ++i)
            EXPECT_THAT(requests[i], testing::HasSubstr("\r\nRange: bytes=100000-\r\n"));
        EXPECT_THAT(printed, testing::HasSubstr("Resuming at 97.7 KiB of 195.3 KiB after: "));
        // An empty reason alone does not mean success: the row that keeps breaking has one too,
        // and only its 6 requests tell it apart.
        const bool whole = c.requests == 2 && !*c.why;
        if (whole) {
            EXPECT_EQ(b.state.primaryState, gui::PrimaryDownloaded);
            EXPECT_TRUE(testsupport::readFile(saved) == content);
            // The digest must cover both halves, although they came in separate answers.
            EXPECT_EQ(b.row(), "SHA-256 " + app::shortDigest(testsupport::sha256Hex(content)));
            EXPECT_THAT(printed, testing::HasSubstr("Received " + size + " bytes in "));
            continue;
        }
        EXPECT_EQ(b.state.primaryState, gui::PrimaryCanDownload);
        EXPECT_FALSE(std::filesystem::exists(saved));
        // Counting the folder's entries also catches a leftover under a name other than f.bin.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), std::ptrdiff_t{0})
            << "nothing partial stays";
        auto message =
            std::dynamic_pointer_cast<toolkit::MessageDialog>(b.mainWindow().topDialog());
        ASSERT_TRUE(message);
        // An empty reason matches any ending, so for the row that keeps breaking only the next
        // check constrains the text.
        EXPECT_THAT(message->message(), testing::EndsWith(c.why));
        EXPECT_THAT(message->message(), testing::Not(testing::StartsWith(";")))
            << "it starts with the first cut's error";
    }
}

} // namespace
} // namespace guitest
