// The two file dialogs' callbacks: offering the chosen file, and downloading an
// offered one into the save target over HTTPS from a scripted loopback server.
#include "app/file_name.hpp"
#include "app/media_types.hpp"
#include "app/safe_file_name.hpp"
#include "app/sha256.hpp"
#include "file_transfer.hpp"
#include "gui_fixture.hpp"
#include "platform/utf8_path.hpp"
#include "support/fail_count.hpp"
#include "support/file_faults.hpp"
#include "support/https_script_server.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"
#include "toolkit/file_dialog.hpp"
#include "units/human_size.hpp"

#include <gmock/gmock.h>
#include <thread>
#include <zlib.h>

namespace guitest {
namespace {

using testsupport::ScriptedReply;

// Calls the two dialog callbacks directly. chosen() and target() make the reader or writer a
// dialog would hand over, and offer() and save() pass it on and return what was printed.
class FileTransferTest : public GuiTest {
protected:
    std::unique_ptr<toolkit::FileReader> chosen(const std::filesystem::path& path) {
        std::error_code ec;
        auto reader = toolkit::FileReader::open(path, ec);
        EXPECT_FALSE(ec) << path;
        return reader;
    }

    // The writer works on a temporary file beside `path`; what is at `path` stays until a save
    // succeeds.
    std::unique_ptr<toolkit::FileWriter> target(const std::filesystem::path& path) {
        std::error_code ec;
        auto writer = toolkit::FileWriter::create(path, ec);
        EXPECT_FALSE(ec) << path;
        return writer;
    }

    // A null reader stands for a dialog that ended without a file, with `error` set if opening one
    // failed.
    std::string offer(std::unique_ptr<toolkit::FileReader> reader, std::error_code error = {}) {
        testing::internal::CaptureStdout();
        gui::onFileChosen(std::move(reader), error, context());
        return testing::internal::GetCapturedStdout();
    }

    // The download runs in the background, so the capture stays open until wait() returns. By then
    // the result is printed and its dialog is open, and the tests look at both right after this
    // call.
    std::string save(std::unique_ptr<toolkit::FileWriter> writer, std::error_code error = {}) {
        testing::internal::CaptureStdout();
        gui::onSaveTargetChosen(std::move(writer), error, context());
        state.downloads.wait();
        return testing::internal::GetCapturedStdout();
    }

    testsupport::TempDir dir;
};

TEST_F(FileTransferTest, offersSizeMediaTypeAndNameAndKeepsThePath) {
    state.channelId.set("abc");
    // The cases cover a name with a space and an upper-case extension, an empty file, which is
    // still offered with size 0, and a name without an extension.
    const struct {
        const char* name;
        std::size_t size;
        const char* type;
    } cases[] = {
        {"my report.PDF", 1234, "application/pdf"},
        {"style.css", 0, "text/css"},
        {"Makefile", 7, "application/octet-stream"},
    };
    bool first = true;
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        testsupport::writeFile(path, std::string(c.size, 'x'));
        // No agreement: the offer goes as today, and the console says so once.
        EXPECT_EQ(offer(chosen(path)), first ? std::string(gui::kPlainText) + "\n" : std::string());
        first = false;
        EXPECT_EQ(w().transferBar->text(), gui::kPlainText);
        // The type is asked of the same system table by the same extension, so the check does not
        // depend on what this machine's table holds.
        EXPECT_EQ(sent(), "fileMetadata abc " + std::to_string(c.size) + " " +
                              app::MediaTypes::system().offerType(app::fileExtension(c.name)) +
                              " " + c.name);
        EXPECT_EQ(state.localFilePath.get(), path.string()) << "the latest offer wins";
    }
    // A default-made table knows this type as well, and the upper-case extension finds it.
    EXPECT_EQ(app::MediaTypes().offerType(".PDF"), "application/pdf");
    EXPECT_TRUE(noDialog());
}

TEST_F(FileTransferTest, aDropOffersTheFileOnlyWhereOpenFileWouldAskForOne) {
    const auto path = dir / "dropped report.pdf";
    testsupport::writeFile(path, "12345");
    state.channelId.set("abc");
    // waitIdle() lets the window finish with the drop before the test looks at what was sent.
    const auto drop = [&](std::vector<std::filesystem::path> paths) {
        mainWindow().dropFiles(std::move(paths));
        application.waitIdle();
    };
    // In these states a drop is ignored without a word: nothing is sent and no dialog opens. Each
    // state is set directly, without the events that would lead to it.
    for (gui::PrimaryState other :
         {gui::PrimaryIdle, gui::PrimaryWaiting, gui::PrimaryCanDownload, gui::PrimaryDownloaded}) {
        state.primaryState = other;
        drop({path});
        EXPECT_EQ(sent(), "<none>") << other;
        EXPECT_TRUE(noDialog());
    }
    state.primaryState = gui::PrimaryCanSend;
    // Leaves a digest in the row as a finished transfer would, to show that the next offer
    // replaces it.
    w().transferBar->show("SHA-256 of the last file", std::nullopt);
    drop({path});
    EXPECT_EQ(sent(), "fileMetadata abc 5 application/pdf dropped report.pdf");
    EXPECT_EQ(state.localFilePath.get(), path.string());
    EXPECT_EQ(w().transferBar->text(), gui::kPlainText) << "a new offer clears the last digest";

    drop({dir / "not there.pdf"}); // one item that cannot be offered fails as a file
    EXPECT_EQ(sent(), "<none>");
    auto message = topMessage();
    ASSERT_TRUE(message);
    EXPECT_THAT(message->message(), testing::StartsWith("Error: opening file failed: "));
}

TEST_F(FileTransferTest, cancelledOrFailedChoiceDoesNothing) {
    state.localFilePath.set("kept");
    // A null reader without an error is a cancelled dialog. The next line passes an error too, and
    // that is silent here as well, whereas onSaveTargetChosen() reports an error handed to it.
    EXPECT_EQ(offer(nullptr), "");
    EXPECT_EQ(offer(nullptr, std::make_error_code(std::errc::permission_denied)), "");
    EXPECT_EQ(sent(), "<none>");
    EXPECT_EQ(state.localFilePath.get(), "kept");
    EXPECT_TRUE(noDialog());
}

TEST_F(FileTransferTest, fileGoneBeforeItsStatusIsReported) {
    const auto path = dir / "vanishing.txt";
    testsupport::writeFile(path, "soon gone");
    auto reader = chosen(path);
    // The reader was opened before the file is removed. An open file stays readable on POSIX
    // systems, so the failure shows that the offer looks the file up by its path again.
    std::filesystem::remove(path);
    state.localFilePath.set("kept");
    EXPECT_EQ(offer(std::move(reader)), "Error: opening file failed:  No such file or directory\n");
    auto message = topMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message(), "Error: opening file failed: No such file or directory");
    EXPECT_EQ(sent(), "<none>");
    // The earlier offer's path is replaced when an offer succeeds, not when one is tried.
    EXPECT_EQ(state.localFilePath.get(), "kept");
}

// Adds an offer that is ready to be saved and an HTTPS server whose answer the test writes, so
// save() goes through a whole download.
class DownloadTest : public FileTransferTest {
protected:
    // An offer from the peer, served by `script` on a loopback HTTPS server.
    void offeredBy(testsupport::HttpsScriptServer::Script script) {
        // A further call replaces the server, resets the offer and rewrites the target, so a loop
        // can use it to start each round from the same state.
        https = std::make_unique<testsupport::HttpsScriptServer>(certs.serverContext(),
                                                                 std::move(script));
        // Sends the client's downloads to the loopback server instead of the relay.
        app::ClientTestAccess::pointAt(*client, https->endpoint());
        state.channelId.set("abc");
        // The state is set directly, as if an offer had been received. The space and the "#" in
        // the name have to be escaped in the request.
        state.incomingFileName.set("my file #1.txt");
        state.incomingFileKey.set("00112233445566778899aabbccddeeff");
        state.primaryState = gui::PrimaryCanDownload;
        // Lets a failed save be recognised: this text must still be there.
        testsupport::writeFile(saved, "what was there before");
    }
    std::unique_ptr<testsupport::HttpsScriptServer> https;
    // Initialised from `dir`, which the base class has already made.
    std::filesystem::path saved = dir / "saved.txt";
};

// `announced` is separate from the body's real length, so that an answer can promise more than it
// brings. By default the connection ends with a proper TLS close.
ScriptedReply reply(const std::string& status, const std::string& body, std::size_t announced,
                    ScriptedReply::Ending ending = ScriptedReply::Ending::CloseNotify) {
    return {"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(announced) +
                "\r\nConnection: close\r\n\r\n" + body,
            ending};
}

// `bytes` gzip-encoded, as a server that compresses its answers sends them.
std::string gzip(std::string_view bytes) {
    z_stream stream{};
    // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of
    // its own.
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    // deflateBound() gives the most the output can take, so a single deflate() with Z_FINISH
    // reaches Z_STREAM_END without a loop.
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    // zlib declares its input pointer without const but does not write through it, so the cast
    // leaves `bytes` unchanged.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cuts off the part of the upper bound that was not used; otherwise zero bytes would follow
    // the gzip trailer.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

TEST_F(DownloadTest, savesTheWholeBodyThenReportsIt) {
    const std::string body = testsupport::randomBytes(100000);
    offeredBy([&](const std::string&) { return reply("200 OK", body, body.size()); });
    const auto out = save(target(saved));
    // The pattern covers the entire output: byte count, time and rate, then the digest of the
    // body, in this order. Time and rate vary, so just their form is checked.
    EXPECT_THAT(out,
                testing::MatchesRegex("Saved chunks:  100000\n"
                                      "Received 100000 bytes in [0-9]+\\.[0-9]{3} s \\(.+/s\\)\n"
                                      "SHA-256 " +
                                      testsupport::sha256Hex(body) + "\n"));
    // The window shows the digest in short form where the progress was.
    EXPECT_TRUE(w().transferBar->visible());
    EXPECT_EQ(w().transferBar->text(), "SHA-256 " + app::shortDigest(testsupport::sha256Hex(body)));
    // No fraction: the row has gone over from progress to plain text.
    EXPECT_FALSE(w().transferBar->fraction());
    EXPECT_EQ(testsupport::readFile(saved), body);
    EXPECT_EQ(state.primaryState, gui::PrimaryDownloaded);
    auto message = topMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->title(), "File saved");
    EXPECT_EQ(message->message(), "my file #1.txt");
    EXPECT_EQ(relay->read().payload, "FileAccepted abc");
    ASSERT_EQ(https->requests().size(), 1u);
    // The space becomes %20 and the "#" becomes %23. Unescaped, the "#" would start a fragment and
    // the rest of the name would be missing from the request.
    EXPECT_THAT(https->requests()[0],
                testing::StartsWith(
                    "GET /download/00112233445566778899aabbccddeeff/my%20file%20%231.txt "));
}

TEST_F(DownloadTest, failuresLeaveTheChosenPlaceAsItWas) {
    using Ending = ScriptedReply::Ending;
    // The last two cases bring 14 of 1000 announced bytes. With the dropped connection the
    // transport shows the break; with the clean close, the announced length is what tells that the
    // body is incomplete.
    const struct {
        const char* name;
        ScriptedReply answer;
        const char* line;
        // Text the error must contain. An empty string matches anything, so for the cut bodies
        // just the start of the line is checked.
        const char* inError;
    } cases[] = {
        {"404", reply("404 Not Found", "<html>no such file</html>", 25),
         "Error: downloading file failed:  ", "404"},
        {"cut body", reply("200 OK", "only the start", 1000, Ending::DropTcp),
         "Error: saving file failed:  ", ""},
        {"cut body, clean close", reply("200 OK", "only the start", 1000),
         "Error: saving file failed:  ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offeredBy([&](const std::string&) { return c.answer; });
        const auto out = save(target(saved));
        EXPECT_THAT(out, testing::StartsWith(c.line));
        EXPECT_THAT(out, testing::HasSubstr(c.inError));
        // One newline means one error line: nothing was reported as saved before the failure.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
        EXPECT_EQ(testsupport::readFile(saved), "what was there before");
        // Just "saved.txt" may be in the folder, so the writer's temporary file has to be gone.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                                std::filesystem::directory_iterator()),
                  1)
            << "no temporary file is left";
        EXPECT_EQ(state.primaryState, gui::PrimaryCanDownload);
        auto message = topMessage();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->title(), "Error");
        EXPECT_THAT(message->message(), testing::HasSubstr(c.inError));
        message->press("OK");
        application.waitIdle();
        // The acceptance goes out even though the download then fails. Reading it here also keeps
        // it away from the next case.
        EXPECT_EQ(relay->read().payload, "FileAccepted abc") << "the acceptance still went out";
    }
}

// For n = 1, 2, 3, ... the n-th write of the save and every later one fail, until a run
// saves the file whole: each failed run must end as a failed save that leaves the
// chosen place as it was and no partial file beside it.
TEST_F(DownloadTest, aFailedWriteEndsTheSaveAndLeavesTheChosenPlaceAsItWas) {
    // Large enough to arrive in several pieces, so that there is more than one write to fail.
    const std::string body = testsupport::randomBytes(200000, 9);
    std::size_t run = 0;
    const auto failedRuns = testsupport::runUntilNoFailure([&](testsupport::FailCount& count) {
        SCOPED_TRACE("run " + std::to_string(++run));
        offeredBy([&](const std::string&) { return reply("200 OK", body, body.size()); });
        // Made before the faults are set up, since they need the path of its temporary file.
        auto writer = target(saved);
        ASSERT_TRUE(writer);
        std::string out;
        {
            // The faults apply to the temporary file and end with this block, so the checks below
            // read the disk undisturbed. The path is taken while `writer` still owns the file,
            // before it is moved into save().
            testsupport::FileFaults faults(writer->temporaryPath(), count);
            out = save(std::move(writer));
        }
        EXPECT_EQ(relay->read().payload, "FileAccepted abc");
        // No failure was injected: this run had fewer writes than the count, so the save must be
        // whole, and it is the last run.
        if (!count.injected()) {
            EXPECT_THAT(out, testing::StartsWith("Saved chunks:  200000\n"));
            // Comparing digests keeps the message short if the contents differ.
            EXPECT_EQ(testsupport::sha256Hex(testsupport::readFile(saved)),
                      testsupport::sha256Hex(body));
            EXPECT_EQ(state.primaryState, gui::PrimaryDownloaded);
            return;
        }
        // Whichever write fails, the outcome is the same single line, without a "Saved chunks"
        // line before it.
        EXPECT_EQ(out, "Error: saving file failed:  Input/output error\n");
        // Not EXPECT_EQ: a half-saved body in the message would flood the log.
        EXPECT_TRUE(testsupport::readFile(saved) == "what was there before");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"saved.txt"}) << "no partial file is left";
        EXPECT_EQ(state.primaryState, gui::PrimaryCanDownload);
        auto message = topMessage();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->message(), "Input/output error");
        message->press("OK");
        application.waitIdle();
    });
    // Each failed run stands for one more write reached, so more than one shows that failures were
    // also tried after part of the body had been written.
    EXPECT_GT(failedRuns, 1u) << "the body came in more than one piece";
}

TEST_F(DownloadTest, theSaveDialogProposesTheOfferedNameWhereTheLastFileWent) {
    const std::string body = "the offered bytes";
    offeredBy([&](const std::string&) { return reply("200 OK", body, body.size()); });
    // The slash would lead into another folder if the name were used as it came.
    state.incomingFileName.set("a/b\x01c.txt"); // a hostile peer's name
    // In this state the primary button opens the save dialog. The result is null if another
    // dialog, such as a message left open, is on top.
    const auto openSaveDialog = [&] {
        w().primaryButton->tap();
        application.waitIdle();
        return std::dynamic_pointer_cast<toolkit::FileDialog>(mainWindow().topDialog());
    };

    // The first time: wherever the user puts it.
    auto dialog = openSaveDialog();
    ASSERT_TRUE(dialog);
    const auto first = dir / "first.txt";
    dialog->setPathText(platform::utf8(first));
    testing::internal::CaptureStdout();
    // Submitting starts the save. waitIdle() has to come first, so that the download has begun
    // when wait() is called.
    dialog->submit();
    application.waitIdle();
    state.downloads.wait();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testsupport::readFile(first), body);
    // The "File saved" message must be closed, or openSaveDialog() would find it instead of the
    // save dialog.
    mainWindow().topDialog()->press("OK");
    state.primaryState = gui::PrimaryCanDownload; // offered again

    dialog = openSaveDialog();
    ASSERT_TRUE(dialog);
    // The dialog opens in the folder of the previous save and proposes the offered name as
    // safeFileName() gives it.
    EXPECT_EQ(dialog->folder(), dir.path());
    const auto proposed = std::filesystem::path(dialog->pathText());
    EXPECT_EQ(proposed.parent_path(), dir.path());
    EXPECT_EQ(proposed.filename(), app::safeFileName("a/b\x01c.txt"));
    EXPECT_EQ(proposed.filename().string().find_first_of("/\x01"), std::string::npos);

    // One Enter saves there, and that folder is where the next dialog starts.
    testing::internal::CaptureStdout();
    dialog->submit();
    application.waitIdle();
    state.downloads.wait();
    // 17 is the length of "the offered bytes".
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("Saved chunks:  17\n"));
    EXPECT_EQ(testsupport::readFile(proposed), body);
}

TEST_F(DownloadTest, cancelledSaveSendsNothing) {
    offeredBy([](const std::string&) { return reply("200 OK", "x", 1); });
    // A null writer without an error is a cancelled dialog: nothing is printed or sent, the server
    // is not asked, and the offer stays open.
    EXPECT_EQ(save(nullptr), "");
    EXPECT_EQ(sent(), "<none>");
    EXPECT_EQ(state.primaryState, gui::PrimaryCanDownload);
    EXPECT_TRUE(https->requests().empty());
    EXPECT_TRUE(noDialog());
}

TEST_F(DownloadTest, aTargetTheDialogCouldNotCreateIsReported) {
    // E.g. a writable file in a folder where nothing new may be made: the save
    // needs a temporary file beside the target.
    offeredBy([](const std::string&) { return reply("200 OK", "x", 1); });
    // The same null writer with an error is reported. The console line names the failed step,
    // while the dialog shows the reason alone.
    EXPECT_EQ(save(nullptr, std::make_error_code(std::errc::permission_denied)),
              "Error: saving file failed:  Permission denied\n");
    auto message = topMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->title(), "Error");
    EXPECT_EQ(message->message(), "Permission denied");
    EXPECT_EQ(sent(), "<none>") << "nothing is accepted";
    EXPECT_EQ(state.primaryState, gui::PrimaryCanDownload);
    EXPECT_TRUE(https->requests().empty());
}

// An offer larger than any disk is refused before it is accepted, with how much it needs
// and how much is free; the place keeps what it had and the user may choose another.
TEST_F(DownloadTest, anOfferLargerThanTheDiskIsRefusedBeforeAnythingIsAccepted) {
    const std::string body = "a file that fits";
    offeredBy([&](const std::string&) { return reply("200 OK", body, body.size()); });
    // 2 to the power of 60 bytes. The relay announces sizes as rounded text, so the window has to
    // work out a bound from that text.
    const std::string announced = units::humanSize(std::uint64_t{1} << 60);
    // As the relay announces it (relay/messages.cpp).
    deliver("Metadata Incoming file:huge.bin (" + announced +
            ", application/octet-stream):huge.bin:00112233445566778899aabbccddeeff");
    // Rounding may have hidden part of the size, so the bound must not lie below the real one; a
    // smaller bound would cut off a genuine file.
    ASSERT_GE(state.incomingFileMaxSize.load(), std::uint64_t{1} << 60);
    ASSERT_EQ(state.primaryState, gui::PrimaryCanDownload);

    // The offer's upper bound: what the announcement's rounding allows at most.
    const std::string why = "Not enough room on the disk: the file needs " +
                            units::humanSize(state.incomingFileMaxSize.load()) +
                            " and [0-9]+(\\.[0-9])? (bytes?|KiB|MiB|GiB|TiB|PiB) (is|are) free";
    // The needed size is known from the offer, but the free space depends on the machine, so the
    // pattern accepts any number and unit there.
    EXPECT_THAT(save(target(saved)),
                testing::MatchesRegex("Error: saving file failed:  " + why + "\n"));
    auto message = topMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->title(), "Error");
    EXPECT_THAT(message->message(), testing::MatchesRegex(why));
    EXPECT_EQ(sent(), "<none>") << "nothing is accepted";
    // The check comes before the acceptance and before the request, so neither the peer nor the
    // server notices the attempt.
    EXPECT_TRUE(https->requests().empty());
    EXPECT_EQ(testsupport::readFile(saved), "what was there before");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"saved.txt"}) << "no temporary file is left";
    EXPECT_EQ(state.primaryState, gui::PrimaryCanDownload);
    message->press("OK");
    application.waitIdle();

    // An offer that fits goes through as ever, to the same place.
    deliver("Metadata Incoming file:small.txt (" + units::humanSize(body.size()) +
            ", text/plain):small.txt:00112233445566778899aabbccddeeff");
    // 16 is the length of `body`. This announcement has replaced the huge bound, so the same
    // target is accepted now.
    EXPECT_THAT(save(target(saved)), testing::StartsWith("Saved chunks:  16\n"));
    EXPECT_EQ(relay->read().payload, "FileAccepted abc");
    EXPECT_EQ(testsupport::readFile(saved), body);
    EXPECT_EQ(state.primaryState, gui::PrimaryDownloaded);
}

TEST_F(DownloadTest, anAnswerLargerThanTheOfferIsCutOffAndDiscarded) {
    // 29 bytes announced; the body decodes to 8 MiB.
    const std::string bomb = gzip(std::string(8 << 20, '\0'));
    offeredBy([&](const std::string&) {
        return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                             std::to_string(bomb.size()) + "\r\nConnection: close\r\n\r\n" + bomb};
    });
    // Set by hand, because offeredBy() leaves the bound alone.
    state.incomingFileMaxSize = 29;
    const auto out = save(target(saved));
    EXPECT_EQ(out,
              "Error: saving file failed:  the download is larger than the offered 29 bytes\n");
    EXPECT_EQ(testsupport::readFile(saved), "what was there before");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file is left";
    EXPECT_EQ(state.primaryState, gui::PrimaryCanDownload);
    // The progress row goes away with the failed save instead of staying at its last value.
    EXPECT_FALSE(w().transferBar->visible());

    // Within the offer, a compressed answer is welcome.
    const std::string text = "twenty-nine bytes of content.";
    offeredBy([&](const std::string&) {
        const std::string packed = gzip(text);
        return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                             std::to_string(packed.size()) + "\r\nConnection: close\r\n\r\n" +
                             packed};
    });
    // The text is exactly 29 bytes, so the bound itself is still allowed. With gzip's 18 bytes of
    // header and trailer the packed answer is longer than 29, yet it passes: the decoded bytes are
    // what counts.
    state.incomingFileMaxSize = 29;
    EXPECT_THAT(save(target(saved)), testing::StartsWith("Saved chunks:  29\n"));
    EXPECT_EQ(testsupport::readFile(saved), text);
}

TEST_F(DownloadTest, dotNamesStayInTheirSegment) {
    offeredBy([](const std::string&) { return reply("200 OK", "x", 1); });
    // As plain path segments ".." and "." would be resolved away and the request would leave
    // /download/. Written as %2E they stay a key and a name.
    state.incomingFileKey.set("..");
    state.incomingFileName.set(".");
    save(target(saved));
    ASSERT_EQ(https->requests().size(), 1u);
    EXPECT_THAT(https->requests()[0], testing::StartsWith("GET /download/%2E%2E/%2E HTTP/1.1\r\n"));
}

TEST_F(DownloadTest, theWindowStaysLiveWhileADownloadStallsUntilTheLimit) {
    offeredBy([](const std::string&) {
        // 9 of 1000 bytes arrive, then the connection stays open and silent.
        return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nthe start",
                             ScriptedReply::Ending::Stall};
    });
    // Set before the save starts, and long enough for the taps below to be handled while the
    // download is still waiting.
    state.downloads.stallLimit = std::chrono::seconds(2);
    testing::internal::CaptureStdout();
    // Called directly, since save() would wait for the download to end before the taps could be
    // tried.
    gui::onSaveTargetChosen(target(saved), {}, context());
    EXPECT_TRUE(state.downloads.busy());

    // Taps are handled at once, not after the download.
    application.post([&] { window.idTypeButton->tap(); });
    application.waitIdle();
    // waitIdle() has returned while the download is still under way, so the event loop does not
    // wait for it.
    EXPECT_TRUE(state.downloads.busy());
    w().primaryButton->tap();
    application.waitIdle();
    auto message = topMessage();
    ASSERT_TRUE(message) << "a second download is refused";
    EXPECT_EQ(message->message(), "The file is still downloading");
    message->press("OK");
    application.waitIdle();

    state.downloads.wait();
    const std::string out = testing::internal::GetCapturedStdout();
    // The button's line stands before the error, which shows that the tap was handled during the
    // download. The refused second download leaves no console line.
    EXPECT_EQ(out, "Select ID type button pressed\n"
                   "Error: saving file failed:  no data arrived for 2 seconds\n");
    message = topMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message(), "no data arrived for 2 seconds");
    EXPECT_EQ(testsupport::readFile(saved), "what was there before");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_EQ(state.primaryState, gui::PrimaryCanDownload);
}

TEST_F(DownloadTest, leavingDuringADownloadLeavesNothingBehind) {
    offeredBy([](const std::string&) {
        return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nthe start",
                             ScriptedReply::Ending::Stall};
    });
    testing::internal::CaptureStdout();
    gui::onSaveTargetChosen(target(saved), {}, context());
    // Until the first bytes are written the partial file already exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The two entries are "saved.txt" and the download's temporary file, so there is something to
    // clean up when the download is stopped.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              2);
    // Asks the download to stop and waits at most 5 seconds. The server sends nothing more, so a
    // download that ended just on new data would still be busy on the next line.
    state.downloads.stopForExit(std::chrono::seconds(5));
    EXPECT_FALSE(state.downloads.busy()) << "the download stopped when asked";
    // A stop for exit is not a failure to report: no console line and no dialog, unlike the stall
    // limit above.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "and said nothing";
    EXPECT_TRUE(noDialog());
    EXPECT_EQ(testsupport::readFile(saved), "what was there before");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "no partial file is left";
}

} // namespace
} // namespace guitest
