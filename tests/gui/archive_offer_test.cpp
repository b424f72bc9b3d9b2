// A folder, or several files, dropped where "Open File" would ask for a file: offered
// as one ZIP, uploaded as it is made, and checked by unzip and Python's zipfile.
#include "gui_fixture.hpp"
#include "platform/utf8_path.hpp"
#include "support/child_process.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"
#include "toolkit/file_dialog.hpp"

#include <algorithm>
#include <gmock/gmock.h>
#include <unistd.h>

namespace guitest {
namespace {

namespace fs = std::filesystem;

// Starts each test in channel "abc" with the primary state in which a drop is taken as an offer. A
// test drops paths with drop(), reads the offer from the relay's side, plays the accepting peer
// with upload() and hands the collected bytes to namesIn().
class ArchiveOfferTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        state.channelId.set("abc");
        state.primaryState = gui::PrimaryCanSend;
    }

    // The capture spans waitIdle() as well as the drop, so a line printed by work the drop leaves
    // to the event loop still lands in `printed`.
    void drop(std::vector<fs::path> paths) {
        testing::internal::CaptureStdout();
        mainWindow().dropFiles(std::move(paths));
        application.waitIdle();
        printed = testing::internal::GetCapturedStdout();
    }

    // The peer accepts: every block's data, in order, up to "FileSent ".
    std::string upload() {
        EXPECT_THAT(deliver("Accepted"), testing::HasSubstr("\nEOF\n"));
        EXPECT_EQ(w().statusEntry->text(), "File sent");
        std::string bytes;
        for (;;) {
            auto message = relay->read();
            if (message.payload == "FileSent abc")
                return bytes;
            // The first newline ends the block's header. Archive bytes may hold newlines of their
            // own, so a search from the back would cut into the data.
            const auto header = message.payload.find('\n');
            EXPECT_THAT(message.payload, testing::StartsWith("FileBlock abc "));
            // EXPECT does not stop the function, so a message without a newline has to end the
            // loop here. Otherwise npos + 1 would wrap to 0 and the whole message would be
            // appended as data.
            if (header == std::string::npos)
                return bytes;
            bytes.append(message.payload, header + 1);
        }
    }

    // The names Python's zipfile lists, after it checked every member's CRC;
    // "unzip -t" must accept the archive too.
    std::vector<std::string> namesIn(const std::string& archive) {
        const auto file = dir / "uploaded.zip";
        testsupport::writeFile(file, archive);
        testsupport::ChildProcess unzip({"unzip", "-t", file.string()}, dir / "unzip.log");
        EXPECT_EQ(unzip.wait(), 0) << unzip.account();
        testsupport::ChildProcess::Options options;
        // The script prints one name per line, and the pipe brings those lines back through
        // transcript(). drain() comes before wait(), so the child cannot block on a full pipe
        // while the test waits for its exit.
        options.pipeOutput = true;
        testsupport::ChildProcess python({"python3", "-c",
                                          "import sys, zipfile\n"
                                          "z = zipfile.ZipFile(sys.argv[1])\n"
                                          "assert z.testzip() is None\n"
                                          "for n in z.namelist(): print(n)\n",
                                          file.string()},
                                         options);
        EXPECT_TRUE(python.drain());
        EXPECT_EQ(python.wait(), 0);
        auto names = python.transcript();
        // Sorted, so a comparison does not depend on the order in which the archive holds its
        // members.
        std::sort(names.begin(), names.end());
        return names;
    }

    testsupport::TempDir dir;
    std::string printed;
};

TEST_F(ArchiveOfferTest, aFolderOrSeveralFilesGoAsOneZipOfExactlyTheAnnouncedSize) {
    const fs::path folder = dir / "Fotos";
    // `leer` stays empty, so it can show up in the archive only through an entry of its own.
    fs::create_directories(folder / "Übersicht" / "leer");
    testsupport::writeFile(folder / "a.txt", "alpha");
    testsupport::writeFile(folder / "Übersicht" / "café.bin", testsupport::randomBytes(70000));
    testsupport::writeFile(dir / "one.txt", "1");
    testsupport::writeFile(dir / "two.txt", "22");
    testsupport::writeFile(dir / "three.txt", "333");
    const struct {
        const char* what;
        std::vector<fs::path> dropped;
        std::string name;
        std::vector<std::string> members; // sorted
    } cases[] = {
        {"a folder",
         {folder},
         "Fotos.zip",
         {"Fotos/", "Fotos/a.txt", "Fotos/Übersicht/", "Fotos/Übersicht/café.bin",
          "Fotos/Übersicht/leer/"}},
        {"several files",
         {dir / "one.txt", dir / "two.txt", dir / "three.txt"},
         "one.txt and 2 more.zip",
         {"one.txt", "three.txt", "two.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        drop(c.dropped);
        EXPECT_TRUE(noDialog());
        const std::string offer = sent();
        ASSERT_THAT(offer, testing::StartsWith("fileMetadata abc "));
        const std::string tail = " application/zip " + c.name;
        ASSERT_THAT(offer, testing::EndsWith(tail));
        // The offer is the 17 characters of "fileMetadata abc ", the size, then the tail. With
        // "900" and " application/zip Fotos.zip" it is 46 long and the tail 26, so 46 - 17 - 26 =
        // 3 characters are taken. The two ASSERTs before this keep the subtraction from wrapping.
        const std::string size = offer.substr(17, offer.size() - 17 - tail.size());
        EXPECT_EQ(state.localFilePath.get(), "") << "the upload reads the plan, not a path";
        const std::string archive = upload();
        // The size went out before the first archive byte, so it has to be worked out in advance
        // and match to the byte.
        EXPECT_EQ(std::to_string(archive.size()), size);
        auto names = namesIn(archive);
        // zipfile lists a folder only when it has an entry of its own.
        std::erase_if(names, [&](const std::string& n) {
            // Drops a folder entry that the case does not list and keeps the listed ones, so an
            // extra folder entry is tolerated but a missing "Fotos/Übersicht/leer/" still fails.
            return n.ends_with('/') &&
                   std::find(c.members.begin(), c.members.end(), n) == c.members.end();
        });
        EXPECT_EQ(names, c.members);
    }
}

TEST_F(ArchiveOfferTest, aFolderChosenInTheOpenDialogGoesAsItsZip) {
    const fs::path folder = dir / "Notizen";
    fs::create_directories(folder);
    testsupport::writeFile(folder / "n.txt", "note");
    (void)tap(*w().primaryButton); // "Open File"
    auto dialog = std::dynamic_pointer_cast<toolkit::FileDialog>(mainWindow().topDialog());
    ASSERT_TRUE(dialog);
    dialog->choose(platform::utf8(folder));
    ASSERT_TRUE(dialog->press(toolkit::FileDialog::chooseFolderButton));
    application.waitIdle();
    const std::string offer = sent();
    EXPECT_THAT(offer, testing::StartsWith("fileMetadata abc "));
    EXPECT_THAT(offer, testing::EndsWith(" application/zip Notizen.zip"));
    EXPECT_EQ(namesIn(upload()), (std::vector<std::string>{"Notizen/", "Notizen/n.txt"}));
}

TEST_F(ArchiveOfferTest, aMemberThatCannotBeReadFailsTheOfferNamingItAndSendsNothing) {
    const fs::path folder = dir / "Berichte";
    fs::create_directories(folder);
    testsupport::writeFile(folder / "fine.txt", "fine");
    const fs::path locked = folder / "gesperrt.txt";
    testsupport::writeFile(locked, "secret");
    fs::permissions(locked, fs::perms::none);
    const struct {
        const char* what;
        std::vector<fs::path> dropped;
        // The path the error has to name: for the folder it is the member inside, not the folder
        // that was dropped.
        fs::path named;
        std::string reason;
    } cases[] = {
        // Root reads a file whatever its permissions: that case needs another user.
        {"a folder with an unreadable file", {folder}, locked, "Permission denied"},
        {"an item that is not there",
         {dir / "gone.txt", folder / "fine.txt"},
         dir / "gone.txt",
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        // Skips just the permission case; the missing item is tried under root too.
        if (c.reason == "Permission denied" && ::geteuid() == 0)
            continue;
        SCOPED_TRACE(c.what);
        // Stands for an earlier offer, so the check at the end can tell an untouched path from a
        // cleared one.
        state.localFilePath.set("kept");
        drop(c.dropped);
        const std::string why = platform::utf8(c.named) + ": " + c.reason;
        EXPECT_EQ(printed, "Error: opening file failed:  " + why + "\n");
        auto message = topMessage();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->message(), "Error: opening file failed: " + why);
        // Closed, so that the next case's topMessage() finds a dialog of its own.
        message->press("OK");
        application.waitIdle();
        EXPECT_EQ(sent(), "<none>");
        EXPECT_EQ(state.localFilePath.get(), "kept") << "the last offer stays";
    }
}

} // namespace
} // namespace guitest
