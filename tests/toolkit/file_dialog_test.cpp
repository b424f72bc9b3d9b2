// The file dialogs without a window: the listing, typed paths, clicking through folders,
// names outside ASCII, cancelling, the save dialog's suggested name, overwrite question and
// atomic writer, and on Windows the list of drives above a drive's root.
#include "platform/drives.hpp"
#include "platform/files.hpp"
#include "platform/home_folder.hpp"
#include "platform/utf8_path.hpp"
#include "support/temp_dir.hpp"
#include "toolkit/app.hpp"
#include "toolkit/dialogs.hpp"

#include <algorithm>
#include <array>
#include <cctype>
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

using testsupport::TempDir;

using Item = toolkit::FileDialog::Item;

// What the open callback brought. called is kept apart from file and error because a cancel brings
// neither, which would otherwise look the same as no callback at all.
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

// Shows the dialogs over a small real folder and keeps what their callbacks bring in opened and
// saved. Those are written on the event thread, so a test calls app.waitIdle() before it reads
// them. folder is declared first and so goes last, after a writer left in saved has cleaned up
// inside it.
class FileDialogs : public ::testing::Test {
protected:
    FileDialogs() {
        // The names are picked for the listing: files written out of order, a hidden one, and
        // folders whose order depends on letter case.
        folder.write("b.txt", "bee");
        folder.write("a.txt", "a");
        folder.write(".hidden", "h");
        folder.write("docs/report.pdf", "%PDF");
        folder.write("Zeta/z", "z");
    }
    // A callback still on its way (a cancel hands over nothing, on the event thread)
    // writes into the results: it ends before they go.
    ~FileDialogs() override { app.waitIdle(); }

    std::shared_ptr<toolkit::FileDialog> open() {
        return toolkit::showFileOpen(
            window,
            [this](std::unique_ptr<toolkit::FileReader> file, std::error_code ec) {
                // Replaces the whole result, so nothing from an earlier dialog in the same test is
                // left in it.
                opened = {true, std::move(file), ec, app.onEventThread()};
            },
            folder.path());
    }

    // An empty suggestedName stands for no suggestion; the path field then holds just the folder.
    std::shared_ptr<toolkit::FileDialog> save(const std::string& suggestedName = {}) {
        return toolkit::showFileSave(
            window,
            [this](std::unique_ptr<toolkit::FileWriter> file, std::error_code ec) {
                saved = {true, std::move(file), ec};
            },
            folder.path(), suggestedName);
    }

    // What the path field shows for the start folder: forward slashes on each platform, and a
    // closing slash to type a name after.
    std::string folderText() const { return platform::genericUtf8(folder.path()) + "/"; }

    TempDir folder{"toolkit-test"};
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
    // Zeta comes before docs because capitals sort before small letters; an order that ignored
    // case would put docs first. The parent item leads, ahead of both.
    EXPECT_EQ(
        dialog->items(),
        (std::vector<Item>{
            {"..", true}, {"Zeta", true}, {"docs", true}, {"a.txt", false}, {"b.txt", false}}));
    EXPECT_EQ(dialog->pathText(), folder.path().generic_string() + "/");
}

// Relative paths count from the folder shown, and the path handed over is normalized:
// docs/../a.txt arrives as a.txt directly in the folder.
TEST_F(FileDialogs, aTypedPathAndEnterOpensTheFile) {
    const struct {
        std::string typed;
        std::string expected;
    } cases[] = {
        {platform::utf8(folder.path() / "b.txt"), "b.txt"},        // absolute
        {platform::genericUtf8(folder.path() / "b.txt"), "b.txt"}, // with "/" on Windows too
        {"docs/report.pdf", "docs/report.pdf"},                    // relative to the folder shown
        {"docs/../a.txt", "a.txt"},
        {".hidden", ".hidden"}, // not listed, but can be typed
    };
    for (const auto& c : cases) {
        // Cleared for each case, or the result of the case before could pass for this one.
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
        // Larger than any file the fixture writes, so a single read has room for the whole content
        // and its count can be compared with the file's size.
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
    // Empty text is no path: the dialog stays open and no callback comes, not even one with an
    // error.
    dialog->choose("");
    EXPECT_TRUE(dialog->isOpen());
    app.waitIdle();
    EXPECT_FALSE(opened.called);
}

TEST_F(FileDialogs, typingAFolderOpensItInTheListing) {
    // Without a closing slash, with one, and as a full path: the three must lead to the same
    // folder and the same path text.
    for (const std::string& typed : {std::string("docs"), std::string("docs/"),
                                     platform::genericUtf8(folder.path() / "docs") + "/"}) {
        auto dialog = open();
        dialog->choose(typed);
        EXPECT_TRUE(dialog->isOpen()) << typed;
        EXPECT_EQ(dialog->folder(), folder.path() / "docs") << typed;
        EXPECT_EQ(dialog->items(), (std::vector<Item>{{"..", true}, {"report.pdf", false}}));
        EXPECT_EQ(dialog->pathText(), platform::genericUtf8(folder.path() / "docs") + "/");
        EXPECT_TRUE(dialog->notice().empty());
        // Up from the folder, not from a "docs/" inside it.
        EXPECT_TRUE(dialog->activate(".."));
        EXPECT_EQ(dialog->folder(), folder.path()) << typed;
        dialog->cancel();
    }
}

TEST_F(FileDialogs, withoutAUsableStartFolderItStartsInTheHomeFolder) {
    // An empty path and a folder that does not exist take the same way out.
    for (const fs::path& start : {fs::path(), folder.path() / "missing"}) {
        auto dialog = toolkit::showFileOpen(
            window, [](std::unique_ptr<toolkit::FileReader>, std::error_code) {}, start);
        std::error_code ec;
        // Compares the folders on disk, not their spelling, so a link or another form of the home
        // path still matches.
        EXPECT_TRUE(fs::equivalent(dialog->folder(), platform::homeFolder(), ec))
            << platform::utf8(dialog->folder()) << " " << ec.message();
        dialog->cancel();
    }
}

TEST_F(FileDialogs, namesOutsideAsciiAreListedOpenedAndSaved) {
    const std::string folderName = "Gr\xc3\xbc\xc3\x9f\x65";                      // Grüße
    const std::string fileName = "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.txt"; // 日本 😀
    // The dialog speaks UTF-8 strings while the disk calls take paths, so each name is converted
    // by pathFromUtf8 before it touches the file system.
    const auto inner = folder.path() / platform::pathFromUtf8(folderName);
    fs::create_directory(inner);
    {
        std::error_code ec;
        platform::File file = platform::createNew(inner / platform::pathFromUtf8(fileName), ec);
        ASSERT_TRUE(file) << ec.message();
        std::fputs("hello", file.get());
    }

    auto dialog = open();
    const auto listed = dialog->items();
    // The folder is looked up among the fixture's own items; only the inner folder, which holds a
    // single file, is compared as a whole.
    EXPECT_NE(std::find(listed.begin(), listed.end(), Item{folderName, true}), listed.end());
    ASSERT_TRUE(dialog->activate(folderName));
    EXPECT_EQ(dialog->pathText(), platform::genericUtf8(inner) + "/");
    EXPECT_EQ(dialog->items(), (std::vector<Item>{{"..", true}, {fileName, false}}));
    ASSERT_TRUE(dialog->activateAndSubmit(fileName));
    app.waitIdle();
    ASSERT_TRUE(opened.file) << opened.error.message();
    EXPECT_EQ(opened.file->path(), inner / platform::pathFromUtf8(fileName));
    std::array<std::byte, 16> buffer{};
    std::error_code ec;
    EXPECT_EQ(opened.file->read(buffer, ec), 5u);

    auto saving = save();
    // A relative path with a folder part: the new file goes into the inner folder although the
    // dialog still shows the outer one.
    saving->choose(folderName + "/copy " + fileName);
    app.waitIdle();
    ASSERT_TRUE(saved.file) << saved.error.message();
    saved.file->write("copy");
    // commit gives back an error, so false means that the file went into place.
    EXPECT_FALSE(saved.file->commit());
    EXPECT_TRUE(fs::is_regular_file(inner / platform::pathFromUtf8("copy " + fileName)));
}

// activate is a single click: it enters a folder, or puts a file's path in the field without
// opening it, and gives false for a name that is not listed. activateAndSubmit is the double
// click, which also opens the file.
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
    // setPathText only fills the field, as typing does; the press is what submits it.
    dialog->setPathText("a.txt");
    EXPECT_TRUE(dialog->press("Open"));
    app.waitIdle();
    ASSERT_TRUE(opened.file);
    EXPECT_EQ(opened.file->path(), folder.path() / "a.txt");
}

TEST_F(FileDialogs, theFolderButtonChoosesTheListedFolderAndTheOthersActAsBefore) {
    std::vector<std::filesystem::path> folders;
    auto withFolders = [&] {
        // The extra callback, placed before the start folder, is what adds the third button; the
        // fixture's open() passes none and gets two.
        return toolkit::showFileOpen(
            window,
            [this](std::unique_ptr<toolkit::FileReader> file, std::error_code ec) {
                opened = {true, std::move(file), ec, app.onEventThread()};
            },
            [&](std::filesystem::path chosen) { folders.push_back(std::move(chosen)); },
            folder.path());
    };
    auto dialog = withFolders();
    EXPECT_EQ(dialog->buttons(),
              (std::vector<std::string>{"Choose this folder", "Cancel", "Open"}));
    // Moves into docs first, so the test can tell the folder listed now from the folder the dialog
    // started in.
    dialog->choose(platform::genericUtf8(folder.path() / "docs")); // opens it in the listing
    EXPECT_TRUE(dialog->isOpen());
    EXPECT_TRUE(dialog->press("Choose this folder"));
    app.waitIdle();
    EXPECT_FALSE(dialog->isOpen());
    EXPECT_EQ(folders, std::vector<std::filesystem::path>{folder.path() / "docs"});
    // Choosing a folder answers through the folder callback alone; the file callback stays silent.
    EXPECT_FALSE(opened.called);

    dialog = withFolders();
    dialog->setPathText("a.txt");
    EXPECT_TRUE(dialog->press("Open"));
    app.waitIdle();
    ASSERT_TRUE(opened.file);
    EXPECT_EQ(opened.file->path(), folder.path() / "a.txt");

    opened = {};
    // A cancel is reported to the file callback, with no file, and not to the folder callback:
    // folders still holds just the entry from the first part.
    withFolders()->cancel();
    app.waitIdle();
    EXPECT_TRUE(opened.called);
    EXPECT_FALSE(opened.file);
    EXPECT_EQ(folders.size(), 1u);
}

TEST_F(FileDialogs, cancelHandsOverNothingAndNoError) {
    // Both dialogs are answered before the wait, so one waitIdle has to deliver the two callbacks.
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
// The drive the tests' temporary folder is on, as the list of drives names it ("C:").
std::string driveOf(const fs::path& path) {
    auto name = platform::genericUtf8(path.root_name());
    // The drive letter may come in either case, so "c:" becomes "C:". The cast is needed because
    // toupper is undefined for negative values, which a plain char can hold.
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
}

TEST_F(FileDialogs, upFromADriveRootListsTheDrivesAndOneOpensIt) {
    const std::string drive = driveOf(folder.path());
    auto dialog = open();
    // Climbs until only the drive's root is left, which has no relative part. The limit of 64
    // makes a dialog that stops climbing fail the test instead of hanging it.
    for (int up = 0; up < 64 && dialog->folder().has_relative_path(); ++up) {
        ASSERT_TRUE(dialog->activate(".."));
    }
    EXPECT_EQ(platform::genericUtf8(dialog->folder()), drive + "/");
    EXPECT_EQ(dialog->pathText(), drive + "/");
    ASSERT_FALSE(dialog->items().empty());
    EXPECT_EQ(dialog->items().front(), (Item{"..", true}));

    ASSERT_TRUE(dialog->activate(".."));
    // An empty folder path marks the list of drives, which is no folder on disk.
    EXPECT_TRUE(dialog->folder().empty());
    EXPECT_EQ(dialog->pathText(), "");
    const auto drives = dialog->items();
    EXPECT_EQ(drives.size(), platform::drives().size());
    EXPECT_TRUE(std::all_of(drives.begin(), drives.end(), [](const Item& i) { return i.folder; }));
    EXPECT_NE(std::find(drives.begin(), drives.end(), Item{drive, true}), drives.end());
    EXPECT_FALSE(dialog->activate("..")); // the top
    // A relative name has nothing to count from here, so the dialog asks for a drive and stays
    // open.
    dialog->choose("docs");
    EXPECT_TRUE(dialog->isOpen());
    EXPECT_EQ(dialog->notice(), "Choose a drive or type a full path.");

    ASSERT_TRUE(dialog->activate(drive));
    EXPECT_EQ(platform::genericUtf8(dialog->folder()), drive + "/");
    EXPECT_EQ(dialog->pathText(), drive + "/");
    EXPECT_TRUE(dialog->notice().empty());
}

TEST_F(FileDialogs, theSaveDialogKeepsTheTypedNameThroughTheDrives) {
    const std::string drive = driveOf(folder.path());
    auto dialog = save();
    dialog->choose(drive);
    // The name travels by itself: C:/name.txt becomes name.txt in the list of drives, and
    // C:/name.txt again once the drive is opened.
    dialog->setPathText(drive + "/name.txt");
    ASSERT_TRUE(dialog->activate(".."));
    EXPECT_EQ(dialog->pathText(), "name.txt");
    dialog->submit(); // a name with no folder to put it in
    EXPECT_EQ(dialog->notice(), "Choose a drive or type a full path.");
    ASSERT_TRUE(dialog->activate(drive));
    EXPECT_EQ(dialog->pathText(), drive + "/name.txt");
}

TEST_F(FileDialogs, aTypedDriveOrFolderOpensItWithEitherSeparator) {
    const std::string drive = driveOf(folder.path());
    // The path without its drive and first slash, for example Users/x/docs, so that each case
    // below can put its own kind of start in front.
    const std::string docs = platform::genericUtf8(folder.path().relative_path() / "docs");
    auto backslashed = [](std::string text) {
        std::replace(text.begin(), text.end(), '/', '\\');
        return text;
    };
    const struct {
        std::string typed;
        std::string folder;
    } cases[] = {
        {drive + "\\", drive + "/"},
        {drive + "/", drive + "/"},
        {drive, drive + "/"}, // the root, not Windows' current folder on that drive
        {drive + "/" + docs, drive + "/" + docs},
        {backslashed(drive + "/" + docs + "/"), drive + "/" + docs},
        {drive + docs, drive + "/" + docs},
    };
    for (const auto& c : cases) {
        // Typed where the listing shows the drives, with no folder to start from.
        auto dialog = open();
        dialog->choose(drive + "/");
        ASSERT_TRUE(dialog->activate(".."));
        ASSERT_TRUE(dialog->folder().empty());
        dialog->choose(c.typed);
        EXPECT_TRUE(dialog->isOpen()) << c.typed;
        EXPECT_EQ(platform::genericUtf8(dialog->folder()), c.folder) << c.typed;
        EXPECT_TRUE(dialog->notice().empty()) << c.typed << ": " << dialog->notice();
        dialog->cancel();
    }
}

TEST_F(FileDialogs, anItemThatCannotBeOpenedHandsOverTheError) {
    // A file that another program holds without sharing cannot be opened, whoever runs
    // the test.
    const auto lockedPath = folder.write("locked", "held");
    // The share mode of 0 refuses any other open for as long as this handle lives.
    HANDLE held = CreateFileW(lockedPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto dialog = open();
    dialog->choose("locked");
    EXPECT_FALSE(dialog->isOpen());
    app.waitIdle();
    // Closed only after waitIdle, so the file is still held while the dialog tries it, and before
    // the ASSERT lines, which would leave the function early and keep the handle open.
    CloseHandle(held);
    ASSERT_TRUE(opened.called);
    EXPECT_FALSE(opened.file);
    // The system's own code, not the C library's EACCES for it.
    EXPECT_EQ(opened.error, std::error_code(ERROR_SHARING_VIOLATION, std::system_category()))
        << opened.error.message();
}
#else
TEST_F(FileDialogs, theRootFolderIsTheTop) {
    auto dialog = open();
    dialog->choose("/");
    EXPECT_EQ(dialog->folder(), fs::path("/"));
    EXPECT_EQ(dialog->pathText(), "/");
    const auto items = dialog->items();
    // The parent item is missing from the listing, and asking for it by name is refused as well,
    // so the dialog cannot climb above the root.
    EXPECT_TRUE(std::none_of(items.begin(), items.end(), [](const Item& i) {
        return i.name == toolkit::FileDialog::parentItem;
    }));
    EXPECT_FALSE(dialog->activate(".."));
    EXPECT_EQ(dialog->folder(), fs::path("/"));
}

TEST_F(FileDialogs, anItemThatCannotBeOpenedHandsOverTheError) {
    // A socket exists but cannot be opened as a file, whoever runs the test.
    const auto socketPath = folder.path() / "socket";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // bind creates the socket's entry in the folder, which is what the dialog then finds as an
    // existing item.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto dialog = open();
    dialog->choose("socket");
    // The item exists, so the dialog closes and the failure reaches the callback, unlike a missing
    // name, which keeps the dialog open with a notice.
    EXPECT_FALSE(dialog->isOpen());
    app.waitIdle();
    ::close(fd);
    ASSERT_TRUE(opened.called);
    EXPECT_FALSE(opened.file);
    // On Linux, opening a socket by its path fails with ENXIO, which is this error condition.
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
    // The writer exists but the target does not: the name appears only with commit.
    EXPECT_FALSE(fs::exists(folder.path() / "docs" / "new.bin"));
    saved.file->write("payload");
    EXPECT_FALSE(saved.file->commit());
    EXPECT_EQ(folder.read("docs/new.bin"), "payload");
}

TEST_F(FileDialogs, savingIntoAMissingFolderKeepsTheDialogOpen) {
    auto dialog = save();
    // Only the file itself may be new; the dialog does not create the folder for it.
    dialog->choose("nowhere/new.bin");
    EXPECT_TRUE(dialog->isOpen());
    EXPECT_EQ(dialog->notice(), "No such folder: " + (folder.path() / "nowhere").generic_string());
}

TEST_F(FileDialogs, clickingThroughFoldersKeepsTheTypedName) {
    auto dialog = save();
    dialog->setPathText("name.txt");
    // The name survives the click although the folder part in front of it changes: name.txt
    // becomes the path of docs followed by /name.txt.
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
    // The question lies on top of the save dialog, which stays open beneath it until the answer.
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
    // Cancelling the question is not cancelling the save, so no callback has come yet.
    EXPECT_FALSE(saved.called);

    dialog->choose("a.txt");
    window.topDialog()->press("Replace");
    // Replace closes both the question and the save dialog under it.
    EXPECT_TRUE(window.dialogs().empty());
    app.waitIdle();
    ASSERT_TRUE(saved.file);
    EXPECT_EQ(folder.read("a.txt"), "a"); // still the old content until commit
    saved.file->write("replaced");
    EXPECT_FALSE(saved.file->commit());
    EXPECT_EQ(folder.read("a.txt"), "replaced");
}

TEST_F(FileDialogs, anAbandonedWriterLeavesTheOldFileAndNoTemporaryFile) {
    // names() includes hidden files, so a temporary file left behind would show up in the
    // comparison at the end, whatever its name.
    const auto before = folder.names();
    auto dialog = save();
    dialog->choose("b.txt");
    window.topDialog()->press("Replace");
    app.waitIdle();
    ASSERT_TRUE(saved.file);
    saved.file->write("half a download");
    // Destroying the writer without a commit is how a save is given up; the old content has to
    // survive it.
    saved.file.reset(); // the download failed
    EXPECT_EQ(folder.read("b.txt"), "bee");
    EXPECT_EQ(folder.names(), before);
}

// The field is not touched between showing and submitting, so the suggestion alone must make a
// complete path.
TEST_F(FileDialogs, aSuggestedNameIsSavedWithEnterOrTheSaveButtonAlone) {
    const struct {
        std::string name;
        bool button;
    } cases[] = {
        {"offer.bin", false}, {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.txt", true}, // 日本 😀
    };
    for (const auto& c : cases) {
        // Without this the second case could pass on the writer of the first.
        saved = {};
        auto dialog = save(c.name);
        EXPECT_EQ(dialog->folder(), folder.path());
        EXPECT_EQ(dialog->pathText(), folderText() + c.name);
        if (c.button) {
            EXPECT_TRUE(dialog->press("Save"));
        } else {
            dialog->submit();
        }
        EXPECT_FALSE(dialog->isOpen()) << c.name;
        app.waitIdle();
        ASSERT_TRUE(saved.file) << c.name << ": " << saved.error.message();
        // The suggestion is UTF-8, so it is converted before it is joined to the folder; a plain
        // string would be read in the ANSI code page on Windows.
        EXPECT_EQ(saved.file->path(), folder.path() / platform::pathFromUtf8(c.name));
        saved.file->write("offered");
        EXPECT_FALSE(saved.file->commit());
        EXPECT_EQ(folder.read(platform::pathFromUtf8(c.name)), "offered");
    }
}

TEST_F(FileDialogs, aSuggestedNameThatIsTakenAsksBeforeReplacing) {
    auto dialog = save("a.txt");
    dialog->submit();
    ASSERT_EQ(window.dialogs().size(), 2u);
    EXPECT_EQ(window.topDialog()->kind(), toolkit::DialogKind::Confirm);
    // Gives a callback sent too early the time to arrive, so that the check after it means
    // something.
    app.waitIdle();
    EXPECT_FALSE(saved.called);
    window.topDialog()->press("Replace");
    app.waitIdle();
    ASSERT_TRUE(saved.file);
    EXPECT_EQ(saved.file->path(), folder.path() / "a.txt");
}

TEST_F(FileDialogs, aTypedNameOrCancelOverridesTheSuggestion) {
    const auto before = folder.names();
    auto dialog = save("offer.bin");
    dialog->cancel();
    app.waitIdle();
    // A cancel still calls back, with no writer; the suggested name alone creates nothing on disk.
    EXPECT_TRUE(saved.called);
    EXPECT_FALSE(saved.file);
    EXPECT_EQ(folder.names(), before);

    // The cancel above has set called, so the result is cleared before the second dialog.
    saved = {};
    dialog = save("offer.bin");
    // Replaces the whole field, folder included, so the bare name is again taken relative to the
    // folder shown.
    dialog->setPathText("mine.bin"); // typed over the selected field
    dialog->submit();
    app.waitIdle();
    ASSERT_TRUE(saved.file);
    EXPECT_EQ(saved.file->path(), folder.path() / "mine.bin");
}

// Only the last part of a suggestion is kept, and "." and ".." do not count as names. So
// ../escape.txt is offered as escape.txt in the start folder, while "/" leaves the field with the
// folder alone.
TEST_F(FileDialogs, aSuggestionCanOnlyNameAFileInTheStartFolder) {
    const struct {
        std::string suggested;
        std::string kept;
    } cases[] = {
        {"../escape.txt", "escape.txt"},
        {"docs/report.pdf", "report.pdf"},
        {"/", ""},
        {"..", ""},
        {".", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto dialog = save(c.suggested);
        // The folder is checked as well as the text, since a suggestion with a folder part must
        // not move the listing either.
        EXPECT_EQ(dialog->folder(), folder.path()) << c.suggested;
        EXPECT_EQ(dialog->pathText(), folderText() + c.kept) << c.suggested;
        dialog->cancel();
    }
}

TEST_F(FileDialogs, withoutAUsableStartFolderTheSuggestionGoesToTheHomeFolder) {
    for (const fs::path& start : {fs::path(), folder.path() / "missing"}) {
        auto dialog = toolkit::showFileSave(
            window, [](std::unique_ptr<toolkit::FileWriter>, std::error_code) {}, start,
            "offer.bin");
        std::error_code ec;
        EXPECT_TRUE(fs::equivalent(dialog->folder(), platform::homeFolder(), ec))
            << platform::utf8(dialog->folder()) << " " << ec.message();
        // Built from the folder the dialog reports, since the home folder may be spelled
        // differently from what homeFolder gives.
        EXPECT_EQ(dialog->pathText(), platform::genericUtf8(dialog->folder()) + "/offer.bin");
        dialog->cancel();
    }
}

} // namespace
