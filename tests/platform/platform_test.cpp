// The platform layer on the system it was built for: file names in UTF-8 that survive a
// trip through the file system, bytes that survive binary mode, the exclusive create and
// the atomic replace, paths past 260 characters and their long form, free space, case
// folding, local time, the home and downloads folders, the drives
// and hidden names. The Windows build runs these under Wine, where the wide-character
// paths, the C library's text mode and the drive letters are real.
#include "platform/downloads_folder.hpp"
#include "platform/drives.hpp"
#include "platform/files.hpp"
#include "platform/free_space.hpp"
#include "platform/hidden.hpp"
#include "platform/home_folder.hpp"
#include "platform/local_time.hpp"
#include "platform/long_path.hpp"
#include "platform/lower_case.hpp"
#include "platform/utf8_path.hpp"
#include "support/environment.hpp"
#include "support/long_folder.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#ifdef _WIN32
#include <cwchar>
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

using namespace std::string_literals;

// Every byte value, and the ones that text mode would change: CR LF, ^Z, NUL.
std::string awkwardBytes() {
    // The s suffix keeps the literal's full length. Built from a plain character pointer, the
    // string would end at the embedded NUL and lose " nul".
    std::string bytes = "line\r\nline\n\x1a after ctrl-z\0 nul"s;
    // The counter is an int because a char cannot reach 256, and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        bytes.push_back(static_cast<char>(b));
    }
    return bytes;
}

// The create is exclusive, so the path must not exist yet. A failed ASSERT leaves this helper
// alone and the calling test runs on, with the failure recorded. The handle closes the file when
// it goes out of scope.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    platform::File file = platform::createNew(path, ec);
    ASSERT_TRUE(file) << ec.message();
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
    ASSERT_FALSE(platform::flushToDisk(file.get()));
}

// EXPECT stands here because ASSERT needs a function returning void. If the file does not open,
// the failure is recorded, the loop is skipped and the result is an empty string.
std::string readFile(const fs::path& path) {
    std::error_code ec;
    platform::File file = platform::openForReading(path, ec);
    EXPECT_TRUE(file) << ec.message();
    std::string bytes;
    char buffer[4096];
    while (file) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        if (n == 0) {
            break;
        }
        // Takes just the n bytes read, since the last read usually fills part of the buffer; zero
        // bytes inside the data are kept.
        bytes.append(buffer, n);
    }
    return bytes;
}

// Each name takes three trips: from the path back to UTF-8, through UTF-8 and back to open the
// file, and through the folder listing. The file's content is its own name, so opening a wrong one
// shows.
TEST(Utf8PathTest, namesSurviveCreatingListingAndReadingBack) {
    const std::vector<std::string> names = {
        "plain.txt",
        "Gr\xc3\xbc\xc3\x9f\x65.txt",                       // Grüße
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e file.bin",    // 日本語, a blank
        "two  blanks and \xf0\x9f\x98\x80 emoji.dat",       // outside the BMP
        "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", // привет, no extension
    };
    TempDir folder{"platform-test"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const fs::path path = folder.path() / platform::pathFromUtf8(name);
        writeFile(path, name);
        EXPECT_EQ(platform::utf8(path.filename()), name);
        EXPECT_EQ(readFile(platform::pathFromUtf8(platform::utf8(path))), name);
    }
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        listed.push_back(platform::utf8(entry.path().filename()));
    }
    // A directory iterator promises no order, so both lists are sorted before they are compared.
    // Equality also rules out extra entries, such as a second file under a garbled name.
    std::sort(listed.begin(), listed.end());
    auto expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

// On Windows the operator / joins with a backslash, so the expected slash must come from the
// conversion.
TEST(Utf8PathTest, genericFormUsesSlashes) {
    const fs::path path = platform::pathFromUtf8("a") / platform::pathFromUtf8("\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(platform::genericUtf8(path), "a/\xc3\xa9t\xc3\xa9");
}

TEST(FilesTest, binaryBytesRoundTripUnchanged) {
    TempDir folder{"platform-test"};
    const auto path = folder.path() / "bytes.bin";
    writeFile(path, awkwardBytes());
    // Checks the size on disk as well, because text mode on both sides could hide itself: each LF
    // would be written as CR LF and turned back on reading, while the file had grown.
    EXPECT_EQ(fs::file_size(path), awkwardBytes().size());
    EXPECT_EQ(readFile(path), awkwardBytes());
}

TEST(FilesTest, createNewRefusesAnExistingFileAndLeavesIt) {
    TempDir folder{"platform-test"};
    const auto path = folder.path() / "taken";
    writeFile(path, "first");
    std::error_code ec;
    EXPECT_FALSE(platform::createNew(path, ec));
    // Comparing with std::errc matches by meaning, so a native system code passes as long as it
    // maps to the same condition.
    EXPECT_EQ(ec, std::errc::file_exists) << ec.message();
    EXPECT_EQ(readFile(path), "first");
}

TEST(FilesTest, openingAMissingFileSaysSo) {
    TempDir folder{"platform-test"};
    std::error_code ec;
    EXPECT_FALSE(platform::openForReading(folder.path() / "missing", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();
}

// A resumed upload seeks to any offset of a file of any size: past what a 32-bit (and
// a signed 32-bit) offset holds. Written as a hole on systems that keep one.
TEST(FilesTest, seeksAndStampsPastFourGibibytes) {
    TempDir folder{"platform-test"};
    const auto path = folder.path() / "big.bin";
    // This is 4294967312. Cut to 32 bits it would be 16, and "tail" would land just behind "head"
    // in a tiny file.
    constexpr std::uint64_t beyond = (std::uint64_t{1} << 32) + 16;
    {
        // The inner scope closes the file, which writes out buffered bytes; before that, the stamp
        // below could miss the tail.
        std::error_code ec;
        auto file = platform::createNew(path, ec);
        ASSERT_TRUE(file) << ec.message();
        ASSERT_EQ(std::fwrite("head", 1, 4, file.get()), 4u);
        ASSERT_TRUE(platform::seekTo(file.get(), beyond));
        ASSERT_EQ(std::fwrite("tail", 1, 4, file.get()), 4u);
    }
    std::error_code ec;
    const auto stamp = platform::fileStamp(path, ec);
    ASSERT_FALSE(ec) << ec.message();
    // The four bytes of "tail" start at `beyond`, so the size is 4294967312 + 4 = 4294967316.
    EXPECT_EQ(stamp.size, beyond + 4);
    auto file = platform::openForReading(path, ec);
    ASSERT_TRUE(file);
    char got[4] = {};
    // Goes to the far end, back to the start, then to 2147483648, the first offset a signed 32-bit
    // value cannot hold. That one lies in the gap, which reads as zeros.
    for (const auto& [offset, expected] :
         {std::pair{beyond, "tail"}, std::pair{std::uint64_t{0}, "head"},
          std::pair{std::uint64_t{1} << 31, "\0\0\0\0"}}) {
        ASSERT_TRUE(platform::seekTo(file.get(), offset)) << offset;
        ASSERT_EQ(std::fread(got, 1, 4, file.get()), 4u) << offset;
        // The length is given on both sides because the expected zeros would otherwise make an
        // empty string.
        EXPECT_EQ(std::string(got, 4), std::string(expected, 4)) << offset;
    }
    // Closed before the file is touched and removed, since Windows can refuse to delete a file
    // that is still open.
    file.reset();
    // A later modification time alone is a different stamp.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(2));
    const auto touched = platform::fileStamp(path, ec);
    // With the size unchanged, the difference between the two stamps can come from the time alone.
    EXPECT_EQ(touched.size, stamp.size);
    EXPECT_NE(touched, stamp);
    fs::remove(path);
    platform::fileStamp(path, ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();
    // A folder is reported as an error too, so callers need no separate check before they take the
    // stamp of a path.
    platform::fileStamp(folder.path(), ec);
    EXPECT_EQ(ec, std::errc::is_a_directory) << ec.message();
}

// The first round finds no target and the second replaces the one left by the first. An error code
// that converts to false means success.
TEST(FilesTest, replaceFileSwapsInTheNewFileWhetherOrNotTheTargetExists) {
    TempDir folder{"platform-test"};
    const auto target = folder.path() / platform::pathFromUtf8("\xc3\xa9t\xc3\xa9 target.txt");
    for (const std::string content : {"new file", "replacement"}) {
        // The same name works in both rounds because a successful replace moves the file away; if
        // it were left behind, the exclusive create in writeFile would fail in round two.
        const auto part = folder.path() / ".part";
        writeFile(part, content);
        ASSERT_FALSE(platform::replaceFile(part, target));
        EXPECT_FALSE(fs::exists(part));
        EXPECT_EQ(readFile(target), content);
    }
}

TEST(FilesTest, replaceFileIntoAMissingFolderFailsAndKeepsTheSource) {
    TempDir folder{"platform-test"};
    const auto part = folder.path() / ".part";
    writeFile(part, "kept");
    // Here the returned error code must be set, as the target's parent folder does not exist.
    EXPECT_TRUE(platform::replaceFile(part, folder.path() / "no such folder" / "target"));
    EXPECT_EQ(readFile(part), "kept");
}

// Every file call of the platform, past 260 characters and beyond ASCII: on Windows
// through the long form, which needs no manifest.
TEST(FilesTest, everyCallTakesPathsLongerThan260Characters) {
    TempDir folder{"platform-test"};
    const testsupport::LongFolder chain(folder.path());
    const auto& deep = chain.path();
    // Stops the test if the folder is too short, for the calls below would then pass without
    // proving anything. The length is in native units: wide characters on Windows, bytes
    // elsewhere.
    ASSERT_GT(deep.native().size(), 260u);
    // The literal is split before the "e" because a hex escape takes every hex digit that follows:
    // \x9fe would be read as one escape too large for a char.
    const auto file = deep / platform::pathFromUtf8("Gr\xc3\xb6\xc3\x9f"
                                                    "e \xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.bin");
    const auto part = deep / ".part";
    // The two files differ in content, so reading the target after the replace tells which one is
    // there.
    writeFile(file, "old");
    writeFile(part, awkwardBytes());
    EXPECT_TRUE(platform::isFolder(deep));
    EXPECT_FALSE(platform::isFolder(file));
    std::error_code ec;
    EXPECT_EQ(platform::fileSize(part, ec), awkwardBytes().size());
    EXPECT_FALSE(ec) << ec.message();
    platform::fileSize(deep, ec);
    EXPECT_EQ(ec, std::errc::is_a_directory);

    ASSERT_FALSE(platform::replaceFile(part, file));
    EXPECT_EQ(readFile(file), awkwardBytes());
    // The source must be gone from its old name, which shows that the replace moved it and did not
    // copy it.
    EXPECT_FALSE(platform::openForReading(part, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();

    EXPECT_GT(platform::freeSpace(deep, ec), 0u);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(platform::removeFile(file));
    EXPECT_FALSE(platform::removeFile(file)) << "what is not there is no error";
    // Removing twice without an error does not show that the file went; this lookup does.
    platform::fileSize(file, ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();
}

TEST(FreeSpaceTest, isWhatTheVolumeHasLeftAndAFailureWhereThereIsNoFolder) {
    TempDir folder{"platform-test"};
    std::error_code ec;
    const auto free = platform::freeSpace(folder.path(), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_GT(free, 0u);
    EXPECT_LE(free, fs::space(folder.path()).capacity);
    // A failed query returns 0, the same number as a full volume, so a caller has to look at the
    // error code to tell them apart.
    EXPECT_EQ(platform::freeSpace(folder.path() / "no such folder" / "below", ec), 0u);
    EXPECT_TRUE(ec);
}

#ifdef _WIN32
TEST(LongPathTest, givesAbsolutePathsTheirLongFormAndLeavesTheRest) {
    const struct {
        const wchar_t* path;
        const wchar_t* longForm;
    } cases[] = {
        {L"C:\\Users\\anna\\file.txt", L"\\\\?\\C:\\Users\\anna\\file.txt"},
        {L"c:/Users/anna/file.txt", L"\\\\?\\c:\\Users\\anna\\file.txt"},
        {L"C:\\", L"\\\\?\\C:\\"},
        {L"C:/", L"\\\\?\\C:\\"},
        {L"D:\\folder\\", L"\\\\?\\D:\\folder\\"},
        {L"D:\\a\\.\\b\\..\\c", L"\\\\?\\D:\\a\\c"},
        {L"D:\\a\\\\b//c\\.", L"\\\\?\\D:\\a\\b\\c"},
        {L"D:\\a\\..\\..\\..\\b", L"\\\\?\\D:\\b"}, // never above the root
        {L"D:\\a\\..", L"\\\\?\\D:\\"},
        {L"\\\\server\\share\\dir\\file", L"\\\\?\\UNC\\server\\share\\dir\\file"},
        {L"//server/share/dir/../file", L"\\\\?\\UNC\\server\\share\\file"},
        {L"\\\\server\\share\\..\\..\\x", L"\\\\?\\UNC\\server\\share\\x"}, // nor the share
        {L"\\\\server\\share\\", L"\\\\?\\UNC\\server\\share\\"},
        {L"E:\\Gr\u00fc\u00dfe\\\u041f\u0440\u0438\u0432\u0435\u0442\\\u4e2d\u6587.txt",
         L"\\\\?\\E:\\Gr\u00fc\u00dfe\\\u041f\u0440\u0438\u0432\u0435\u0442\\\u4e2d\u6587.txt"},
        // Already long, a device, or relative to what the call does not know: unchanged.
        {L"\\\\?\\C:\\already\\..\\long", L"\\\\?\\C:\\already\\..\\long"},
        {L"\\\\?\\UNC\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
        {L"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
        {L"relative\\file.txt", L"relative\\file.txt"},
        {L"..\\up/there", L"..\\up/there"},
        {L"C:drive-relative", L"C:drive-relative"},
        {L"\\rooted\\on\\this\\drive", L"\\rooted\\on\\this\\drive"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        // Compares the native strings, because equality of paths goes element by element and would
        // accept a wrong or doubled separator.
        EXPECT_EQ(platform::longPath(fs::path(c.path)).native(), std::wstring(c.longForm))
            << platform::utf8(fs::path(c.path));
    }
}
#else
// Path equality does not resolve "..", so a version that shortened "relative/../x" to "x" would
// fail here.
TEST(LongPathTest, leavesEveryPathAsItIs) {
    for (const char* path : {"/home/anna/file.txt", "relative/../x", "//two//slashes", ""})
        EXPECT_EQ(platform::longPath(path), fs::path(path));
}
#endif

// Each case maps one code point to one code point. U+10400 becomes U+10428, which needs two units
// in UTF-16, so a conversion through a single 16-bit character would fail.
TEST(LowerCaseTest, foldsLettersOfEveryPlaneAndLeavesTheRest) {
    const std::pair<char32_t, char32_t> cases[] = {
        {U'A', U'a'},
        {U'z', U'z'},
        {U'7', U'7'},
        {U'\u00C4', U'\u00E4'},         // Ä
        {U'\u03A3', U'\u03C3'},         // Σ
        {U'\u0416', U'\u0436'},         // Ж
        {U'\u65E5', U'\u65E5'},         // 日 has no case
        {U'\U00010400', U'\U00010428'}, // Deseret, outside the BMP
    };
    for (const auto& [from, to] : cases) {
        // Compared as integers, so that a failure shows code point values.
        EXPECT_EQ(static_cast<std::uint32_t>(platform::lowerCase(from)),
                  static_cast<std::uint32_t>(to))
            << std::hex << static_cast<std::uint32_t>(from);
    }
}

// mktime reads the fields as local time and honours the daylight saving flag, so a wrong zone or
// flag gives another moment. 86400 * 365 is one year after the epoch, far enough that no time zone
// takes it below zero.
TEST(LocalTimeTest, roundTripsThroughTheCLibrarysOwnInverse) {
    for (const std::time_t moment : {std::time_t(86400 * 365), std::time(nullptr)}) {
        std::tm local = platform::localTime(moment);
        EXPECT_EQ(std::mktime(&local), moment);
    }
}

TEST(HomeFolderTest, isAnExistingFolder) {
    const auto home = platform::homeFolder();
    ASSERT_FALSE(home.empty());
    EXPECT_TRUE(fs::is_directory(home)) << platform::utf8(home);
}

TEST(DownloadsFolderTest, isAnExistingFolderOrNone) {
    const auto downloads = platform::downloadsFolder();
    std::error_code ec;
    // An empty path is a valid answer meaning there is no such folder. The overload with an error
    // code keeps is_directory from throwing.
    EXPECT_TRUE(downloads.empty() || fs::is_directory(downloads, ec)) << platform::utf8(downloads);
}

#ifndef _WIN32
// Rows that expect the fallback despite a bad line also create the folder a careless reader would
// pick. Replacing $HOME in "$HOMEWORK" as plain text would give homeWORK, which exists, so that
// mistake would show up as a wrong result.
TEST(DownloadsFolderTest, followsTheXdgUserDirsFileElseDownloadsInHome) {
    const struct {
        const char* name;
        std::string dirs;     // user-dirs.dirs; "@ROOT@" is the test's own folder
        bool inXdgConfigHome; // else in ~/.config
        std::vector<std::string> folders;
        std::string expected; // under the test's own folder; "" for none
    } cases[] = {
        {"no file", "", false, {"home/Downloads"}, "home/Downloads"},
        {"no folder at all", "", false, {}, ""},
        {"a name in the user's language",
         "XDG_DOWNLOAD_DIR=\"$HOME/T\xc3\xa9l\xc3\xa9\x63hargements\"\n",
         false,
         {"home/Downloads", "home/T\xc3\xa9l\xc3\xa9\x63hargements"},
         "home/T\xc3\xa9l\xc3\xa9\x63hargements"},
        {"an absolute path, in XDG_CONFIG_HOME",
         "XDG_DOWNLOAD_DIR=\"@ROOT@/elsewhere/in\"\n",
         true,
         {"home/Downloads", "elsewhere/in"},
         "elsewhere/in"},
        {"the home folder itself",
         "XDG_DOWNLOAD_DIR=\"$HOME\"\n",
         false,
         {"home/Downloads"},
         "home"},
        {"comments, other names, blanks, the last one counts",
         "# written by xdg-user-dirs-update\n"
         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Old\"\n"
         "  XDG_DOWNLOAD_DIR = \"$HOME/New/\"  # moved\n",
         false,
         {"home/Desktop", "home/Old", "home/New"},
         "home/New"},
        {"shell escapes",
         "XDG_DOWNLOAD_DIR=\"$HOME/say \\\"hi\\\" \\$5\"\n",
         false,
         {"home/say \"hi\" $5"},
         "home/say \"hi\" $5"},
        {"a missing folder",
         "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n",
         false,
         {"home/Downloads"},
         "home/Downloads"},
        {"a relative path",
         "XDG_DOWNLOAD_DIR=\"Mine\"\n",
         false,
         {"home/Downloads", "home/Mine"},
         "home/Downloads"},
        {"not $HOME",
         "XDG_DOWNLOAD_DIR=\"$HOMEWORK\"\n",
         false,
         {"home/Downloads", "homeWORK"},
         "home/Downloads"},
        {"no closing quote",
         "XDG_DOWNLOAD_DIR=\"$HOME/Open\n",
         false,
         {"home/Downloads", "home/Open"},
         "home/Downloads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so a folder made for one row cannot satisfy the next.
        TempDir root{"platform-test"};
        const auto home = root.path() / "home";
        fs::create_directories(home / ".config");
        fs::create_directories(root.path() / "config");
        for (const auto& folder : c.folders) {
            fs::create_directories(root.path() / platform::pathFromUtf8(folder));
        }
        std::string dirs = c.dirs;
        // The root's name is known only at run time, so the six characters of the placeholder are
        // replaced here. Rows without it pass unchanged.
        if (const auto at = dirs.find("@ROOT@"); at != std::string::npos) {
            dirs.replace(at, 6, platform::utf8(root.path()));
        }
        // The file in the other place names a folder that exists, to show it is not read.
        const std::string decoy = "XDG_DOWNLOAD_DIR=\"$HOME/Desktop\"\n";
        // The decoy's folder has to exist: a missing one falls back to home/Downloads, and reading
        // the wrong file could go unnoticed.
        fs::create_directories(home / "Desktop");
        // An empty text means that neither file is written, not even the decoy, which leaves the
        // fallback to be tested.
        if (!dirs.empty()) {
            writeFile(root.path() / "config" / "user-dirs.dirs", c.inXdgConfigHome ? dirs : decoy);
            writeFile(home / ".config" / "user-dirs.dirs", c.inXdgConfigHome ? decoy : dirs);
        }
        testsupport::ScopedEnv env;
        // Both variables are settled for each case. Without the unset, an XDG_CONFIG_HOME from the
        // session running the tests would lead to the user's real settings.
        env.set("HOME", platform::utf8(home));
        if (c.inXdgConfigHome)
            env.set("XDG_CONFIG_HOME", platform::utf8(root.path() / "config"));
        else
            env.unset("XDG_CONFIG_HOME");
        // No expected folder must stay an empty path; joining an empty name to the root would give
        // the root itself with a trailing separator.
        const auto expected =
            c.expected.empty() ? fs::path() : root.path() / platform::pathFromUtf8(c.expected);
        EXPECT_EQ(platform::downloadsFolder(), expected);
    }
}
#endif

#ifdef _WIN32
// Wine's ntdll exports wine_get_version and the one in Windows does not, so finding the function
// tells them apart.
bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(HomeFolderTest, isTheUsersProfile) {
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    ASSERT_TRUE(profile && *profile);
    const auto home = platform::homeFolder();
    std::error_code ec;
    // Asks the file system whether both names lead to the same folder, so differences in letter
    // case or separators do not matter.
    EXPECT_TRUE(fs::equivalent(home, fs::path(profile), ec))
        << platform::utf8(home) << " " << platform::utf8(fs::path(profile)) << " " << ec.message();
}

TEST(DrivesTest, areDriveLetterRootsIncludingTheSystemAndTempDrives) {
    std::vector<std::string> names;
    for (const auto& drive : platform::drives()) {
        names.push_back(platform::utf8(drive));
    }
    for (const auto& name : names) {
        EXPECT_TRUE(name.size() == 3 && name[0] >= 'A' && name[0] <= 'Z' && name.ends_with(":\\"))
            << name;
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Looks at neighbours only, which finds every duplicate because the list was just checked to
    // be sorted.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    // The drives of the system and of the temporary folder, whatever their letters.
    for (const fs::path& inside : {fs::path(_wgetenv(L"SystemRoot")), fs::temp_directory_path()}) {
        auto root = platform::utf8(inside.root_path());
        // Environment values may spell the drive in lower case while the list uses capitals: "c:\"
        // becomes "C:\". The cast to unsigned char is needed because toupper is undefined for
        // negative values other than EOF.
        root[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
        EXPECT_NE(std::find(names.begin(), names.end(), root), names.end()) << root;
    }
    if (underWine()) {
        // Wine's own: its prefix's drive_c, and the Linux root.
        for (const std::string wine : {"C:\\", "Z:\\"}) {
            EXPECT_NE(std::find(names.begin(), names.end(), wine), names.end()) << wine;
        }
    }
}
#else
TEST(DrivesTest, thereAreNoneBesideTheOneRoot) {
    // With a single root there are no drives to offer, so callers must cope with an empty list.
    EXPECT_TRUE(platform::drives().empty());
}
#endif

// Each table pairs a plain name with one hidden the system's own way: by an attribute on Windows,
// by a leading dot elsewhere.
TEST(HiddenTest, followsTheSystemsConvention) {
    TempDir folder{"platform-test"};
    struct Case {
        std::string name;
        bool markHidden; // Windows: the hidden attribute
        bool hidden;
    };
#ifdef _WIN32
    const Case cases[] = {{"shown.txt", false, false}, {"marked", true, true}};
#else
    const Case cases[] = {{"shown.txt", false, false}, {".dotted", false, true}};
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder.path() / platform::pathFromUtf8(c.name);
        writeFile(path, "x");
#ifdef _WIN32
        if (c.markHidden) {
            // This call returns nonzero on success, unlike the error codes above. ASSERT ends the
            // test if the mark cannot be set, as the check below would then blame isHidden.
            ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
        }
#endif
        EXPECT_EQ(platform::isHidden(path), c.hidden);
    }
}

} // namespace
