// The file dialogs without a window: the listing, typed paths, clicking through folders,
// cancelling, and the save dialog's overwrite question and atomic writer.
#include "temp_folder.hpp"
#include "toolkit/app.hpp"
#include "toolkit/dialogs.hpp"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using Item = toolkit::FileDialog::Item;

struct OpenResult {
    bool called = false;
    std::unique_ptr<toolkit::FileReader> file;
    std::error_code error;
    bool onEventThread = false;
};

struct SaveResult {
    bool called = false;
    std::unique_ptr<toolkit::FileWriter> file;
    std::error_code error;
};

class FileDialogs : public ::testing::Test {
protected:
    FileDialogs() {
        folder.write("b.txt", "bee");
        folder.write("a.txt", "a");
        folder.write(".hidden", "h");
        folder.write("docs/report.pdf", "%PDF");
        folder.write("Zeta/z", "z");
    }

    std::shared_ptr<toolkit::FileDialog> open() {
        return toolkit::showFileOpen(
            window,
            [this](std::unique_ptr<toolkit::FileReader> file, std::error_code ec) {
                opened = {true, std::move(file), ec, app.onEventThread()};
            },
            folder.path());
    }

    std::shared_ptr<toolkit::FileDialog> save() {
        return toolkit::showFileSave(
            window,
            [this](std::unique_ptr<toolkit::FileWriter> file, std::error_code ec) {
                saved = {true, std::move(file), ec};
            },
            folder.path());
    }

    TempFolder folder;
    toolkit::App app;
    toolkit::Window& window = app.newWindow("Ferrovane");
    OpenResult opened;
    SaveResult saved;
};

TEST_F(FileDialogs, listsFoldersFirstThenFilesWithoutHiddenNames) {
    auto dialog = open();
    EXPECT_EQ(dialog->kind(), toolkit::DialogKind::FileOpen);
    EXPECT_EQ(dialog->buttons(), (std::vector<std::string>{"Cancel", "Open"}));
    EXPECT_EQ(dialog->folder(), folder.path());
    EXPECT_EQ(
        dialog->items(),
        (std::vector<Item>{
            {"..", true}, {"Zeta", true}, {"docs", true}, {"a.txt", false}, {"b.txt", false}}));
    EXPECT_EQ(dialog->pathText(), folder.path().generic_string() + "/");
}

TEST_F(FileDialogs, aTypedPathAndEnterOpensTheFile) {
    const struct {
        std::string typed;
        std::string expected;
    } cases[] = {
        {(folder.path() / "b.txt").string(), "b.txt"}, // absolute
        {"docs/report.pdf", "docs/report.pdf"},        // relative to the folder shown
        {"docs/../a.txt", "a.txt"},
        {".hidden", ".hidden"}, // not listed, but can be typed
    };
    for (const auto& c : cases) {
        opened = {};
        auto dialog = open();
        dialog->choose(c.typed);
        EXPECT_FALSE(dialog->isOpen()) << c.typed;
        app.waitIdle();
        ASSERT_TRUE(opened.called) << c.typed;
        ASSERT_TRUE(opened.file) << c.typed;
        EXPECT_FALSE(opened.error);
        EXPECT_TRUE(opened.onEventThread);
        const auto expected = folder.path() / c.expected;
        EXPECT_EQ(opened.file->path(), expected);
        // A URI's path starts with "/": a Windows path gets one before its drive letter.
        auto uriPath = expected.generic_string();
        if (!uriPath.starts_with('/')) {
            uriPath.insert(0, "/");
        }
        EXPECT_EQ(opened.file->uri(), "file://" + uriPath);
        std::array<std::byte, 64> buffer{};
        std::error_code ec;
        EXPECT_EQ(opened.file->read(buffer, ec), folder.read(c.expected).size());
    }
}

TEST_F(FileDialogs, aPathToNothingKeepsTheDialogOpenWithANotice) {
    auto dialog = open();
    dialog->choose("missing.txt");
    EXPECT_TRUE(dialog->isOpen());
    EXPECT_EQ(dialog->notice(),
              "No such file: " + (folder.path() / "missing.txt").generic_string());
    dialog->choose("");
    EXPECT_TRUE(dialog->isOpen());
    app.waitIdle();
    EXPECT_FALSE(opened.called);
}

TEST_F(FileDialogs, typingAFolderOpensItInTheListing) {
    auto dialog = open();
    dialog->choose("docs");
    EXPECT_TRUE(dialog->isOpen());
    EXPECT_EQ(dialog->folder(), folder.path() / "docs");
    EXPECT_EQ(dialog->items(), (std::vector<Item>{{"..", true}, {"report.pdf", false}}));
    EXPECT_TRUE(dialog->notice().empty());
}

TEST_F(FileDialogs, clickingThroughFoldersAndDoubleClickingAFileOpensIt) {
    auto dialog = open();
    EXPECT_TRUE(dialog->activate("docs"));
    EXPECT_EQ(dialog->folder(), folder.path() / "docs");
    EXPECT_TRUE(dialog->activate(".."));
    EXPECT_EQ(dialog->folder(), folder.path());
    EXPECT_FALSE(dialog->activate("no such item"));

    EXPECT_TRUE(dialog->activate("a.txt")); // one click: the path field takes the file
    EXPECT_EQ(dialog->pathText(), (folder.path() / "a.txt").generic_string());
    EXPECT_TRUE(dialog->isOpen());
    EXPECT_TRUE(dialog->activateAndSubmit("b.txt"));
    app.waitIdle();
    ASSERT_TRUE(opened.file);
    EXPECT_EQ(opened.file->path(), folder.path() / "b.txt");
}

TEST_F(FileDialogs, openPressesTheButtonLikeEnter) {
    auto dialog = open();
    dialog->setPathText("a.txt");
    EXPECT_TRUE(dialog->press("Open"));
    app.waitIdle();
    ASSERT_TRUE(opened.file);
    EXPECT_EQ(opened.file->path(), folder.path() / "a.txt");
}

TEST_F(FileDialogs, cancelHandsOverNothingAndNoError) {
    for (bool saving : {false, true}) {
        auto dialog = saving ? save() : open();
        dialog->cancel();
        EXPECT_FALSE(dialog->isOpen());
    }
    app.waitIdle();
    EXPECT_TRUE(opened.called);
    EXPECT_FALSE(opened.file);
    EXPECT_FALSE(opened.error);
    EXPECT_TRUE(saved.called);
    EXPECT_FALSE(saved.file);
    EXPECT_FALSE(saved.error);
}

#ifdef _WIN32
TEST_F(FileDialogs, anItemThatCannotBeOpenedHandsOverTheError) {
    // A file that another program holds without sharing cannot be opened, whoever runs
    // the test.
    const auto lockedPath = folder.write("locked", "held");
    HANDLE held = CreateFileW(lockedPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto dialog = open();
    dialog->choose("locked");
    EXPECT_FALSE(dialog->isOpen());
    app.waitIdle();
    CloseHandle(held);
    ASSERT_TRUE(opened.called);
    EXPECT_FALSE(opened.file);
    EXPECT_EQ(opened.error, std::errc::permission_denied) << opened.error.message();
}
#else
TEST_F(FileDialogs, anItemThatCannotBeOpenedHandsOverTheError) {
    // A socket exists but cannot be opened as a file, whoever runs the test.
    const auto socketPath = folder.path() / "socket";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto dialog = open();
    dialog->choose("socket");
    EXPECT_FALSE(dialog->isOpen());
    app.waitIdle();
    ::close(fd);
    ASSERT_TRUE(opened.called);
    EXPECT_FALSE(opened.file);
    EXPECT_EQ(opened.error, std::errc::no_such_device_or_address);
}
#endif

TEST_F(FileDialogs, savingANewFileHandsOverAWriterThatCommitsIntoPlace) {
    auto dialog = save();
    EXPECT_EQ(dialog->kind(), toolkit::DialogKind::FileSave);
    EXPECT_EQ(dialog->buttons(), (std::vector<std::string>{"Cancel", "Save"}));
    dialog->choose("docs/new.bin");
    EXPECT_FALSE(dialog->isOpen());
    app.waitIdle();
    ASSERT_TRUE(saved.file);
    EXPECT_FALSE(saved.error);
    EXPECT_EQ(saved.file->path(), folder.path() / "docs" / "new.bin");
    EXPECT_FALSE(fs::exists(folder.path() / "docs" / "new.bin"));
    saved.file->write("payload");
    EXPECT_FALSE(saved.file->commit());
    EXPECT_EQ(folder.read("docs/new.bin"), "payload");
}

TEST_F(FileDialogs, savingIntoAMissingFolderKeepsTheDialogOpen) {
    auto dialog = save();
    dialog->choose("nowhere/new.bin");
    EXPECT_TRUE(dialog->isOpen());
    EXPECT_EQ(dialog->notice(), "No such folder: " + (folder.path() / "nowhere").generic_string());
}

TEST_F(FileDialogs, clickingThroughFoldersKeepsTheTypedName) {
    auto dialog = save();
    dialog->setPathText("name.txt");
    dialog->activate("docs");
    EXPECT_EQ(dialog->pathText(), (folder.path() / "docs").generic_string() + "/name.txt");
    dialog->submit();
    app.waitIdle();
    ASSERT_TRUE(saved.file);
    EXPECT_EQ(saved.file->path(), folder.path() / "docs" / "name.txt");
}

TEST_F(FileDialogs, replacingAnExistingFileAsksFirst) {
    auto dialog = save();
    dialog->choose("a.txt");
    ASSERT_EQ(window.dialogs().size(), 2u);
    auto question = std::dynamic_pointer_cast<toolkit::ConfirmDialog>(window.topDialog());
    ASSERT_TRUE(question);
    EXPECT_EQ(question->kind(), toolkit::DialogKind::Confirm);
    EXPECT_EQ(question->buttons(), (std::vector<std::string>{"Cancel", "Replace"}));
    EXPECT_NE(question->message().find("\"a.txt\" already exists"), std::string::npos);

    // Cancel goes back to the save dialog, nothing written.
    question->press("Cancel");
    EXPECT_EQ(window.dialogs(), std::vector<std::shared_ptr<toolkit::Dialog>>{dialog});
    app.waitIdle();
    EXPECT_FALSE(saved.called);

    dialog->choose("a.txt");
    window.topDialog()->press("Replace");
    EXPECT_TRUE(window.dialogs().empty());
    app.waitIdle();
    ASSERT_TRUE(saved.file);
    EXPECT_EQ(folder.read("a.txt"), "a"); // still the old content until commit
    saved.file->write("replaced");
    EXPECT_FALSE(saved.file->commit());
    EXPECT_EQ(folder.read("a.txt"), "replaced");
}

TEST_F(FileDialogs, anAbandonedWriterLeavesTheOldFileAndNoTemporaryFile) {
    const auto before = folder.names();
    auto dialog = save();
    dialog->choose("b.txt");
    window.topDialog()->press("Replace");
    app.waitIdle();
    ASSERT_TRUE(saved.file);
    saved.file->write("half a download");
    saved.file.reset(); // the download failed
    EXPECT_EQ(folder.read("b.txt"), "bee");
    EXPECT_EQ(folder.names(), before);
}

} // namespace
