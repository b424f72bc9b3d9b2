// Offered names made safe to save under, by the rules of Linux and of Windows: hostile
// paths, characters either system refuses, device names, broken UTF-8 and names too long.
// The names made by the build's own rules are then created on the real file system.
#include "app/safe_file_name.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using app::FileNameRules;

// Repeats the text, not only a single character, so that long names can be built from multi-byte
// ones.
std::string times(std::size_t count, const std::string& text) {
    std::string repeated;
    for (std::size_t i = 0; i < count; ++i) {
        repeated += text;
    }
    return repeated;
}

const std::string euro = "\xe2\x82\xac"; // three bytes

// One offered name with the result expected under each set of rules. The results are also fed back
// in as input, so they must be names that need no further change.
struct Case {
    std::string offered;
    std::string posix;
    std::string windows;
};

// Shared by the three tests below. The long names turn on a limit of 255 bytes, not characters: 83
// euro signs and ".pdf" take 253, and one more would make 256. An extension that can't fit is cut
// like the rest of the name.
const std::vector<Case>& cases() {
    // For Windows the order of steps shows in the last rows. "NUL" with 300 blanks is cut first,
    // then loses its trailing blanks, and only then turns out to be a device name. The underscore
    // put before a device counts towards the limit too, so "CON." keeps 250 of its x's instead of
    // 251. A device is judged by the part before the first dot, as "NUL.tar.gz" shows. In broken
    // UTF-8 each bad byte becomes one underscore.
    static const std::vector<Case> table = {
        {"report.pdf", "report.pdf", "report.pdf"},
        {"Gr\xc3\xbc\xc3\x9f\x65 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.txt",
         "Gr\xc3\xbc\xc3\x9f\x65 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.txt",
         "Gr\xc3\xbc\xc3\x9f\x65 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.txt"},
        // Other folders
        {"../../etc/passwd", ".._.._etc_passwd", ".._.._etc_passwd"},
        {"..\\..\\boot.ini", "..\\..\\boot.ini", ".._.._boot.ini"},
        {"/", "_", "_"},
        {"C:\\Windows\\win.ini", "C:\\Windows\\win.ini", "C__Windows_win.ini"},
        {"report.txt:hidden", "report.txt:hidden", "report.txt_hidden"},
        // Not names at all
        {"", "download", "download"},
        {".", "download", "download"},
        {"..", "download", "download"},
        {"...", "...", "download"},
        {" . ", " . ", "download"},
        // Characters refused
        {"a\0b\x01\x1f\x7f\n.txt"s, "a_b____.txt", "a_b____.txt"},
        {"what?<>:\"|*.txt", "what?<>:\"|*.txt", "what_______.txt"},
        {"name. . ", "name. . ", "name"},
        {"keep. dots .here", "keep. dots .here", "keep. dots .here"},
        // Devices
        {"con", "con", "_con"},
        {"CON.txt", "CON.txt", "_CON.txt"},
        {"NUL.tar.gz", "NUL.tar.gz", "_NUL.tar.gz"},
        {"aux.", "aux.", "_aux"},
        {"Prn .log", "Prn .log", "_Prn .log"},
        {"com1", "com1", "_com1"},
        {"LPT9.log", "LPT9.log", "_LPT9.log"},
        {"COM\xc2\xb9.txt", "COM\xc2\xb9.txt", "_COM\xc2\xb9.txt"},
        {"conout$", "conout$", "_conout$"},
        {"console.txt", "console.txt", "console.txt"},
        {"COM10", "COM10", "COM10"},
        {"my nul.txt", "my nul.txt", "my nul.txt"},
        // Broken UTF-8: a lone continuation, overlong forms of "/" and "€", a surrogate, a
        // cut sequence, a code point beyond U+10FFFF, bytes never used
        {"a\x80z", "a_z", "a_z"},
        {"\xc0\xaf", "__", "__"},
        {"\xe0\x80\xaf", "___", "___"},
        {"\xf0\x82\x82\xac", "____", "____"},
        {"\xed\xa0\x80.txt", "___.txt", "___.txt"},
        {"ab\xe6\x97", "ab__", "ab__"},
        {"\xf4\x90\x80\x80", "____", "____"},
        {"\xfe\xff", "__", "__"},
        // Too long: cut on a character, the extension kept where it fits
        {times(300, "a") + ".txt", times(251, "a") + ".txt", times(251, "a") + ".txt"},
        {times(100, euro) + ".pdf", times(83, euro) + ".pdf", times(83, euro) + ".pdf"},
        {times(100, euro), times(85, euro), times(85, euro)},
        {times(200, "a") + "." + times(100, "b"), times(154, "a") + "." + times(100, "b"),
         times(154, "a") + "." + times(100, "b")},
        {"a." + times(300, "b"), "a." + times(253, "b"), "a." + times(253, "b")},
        {times(254, "a") + "  zz", times(254, "a") + " ", times(254, "a")},
        {"NUL" + times(300, " ") + "x", "NUL" + times(252, " "), "_NUL"},
        {"CON." + times(300, "x"), "CON." + times(251, "x"), "_CON." + times(250, "x")},
    };
    return table;
}

TEST(SafeFileName, followsEachSystemsRules) {
    for (const auto& c : cases()) {
        EXPECT_EQ(app::safeFileName(c.offered, FileNameRules::posix), c.posix) << c.offered;
        EXPECT_EQ(app::safeFileName(c.offered, FileNameRules::windows), c.windows) << c.offered;
    }
}

// A second pass must change nothing: "_con" gets no further underscore, and a name cut to the
// limit isn't cut again.
TEST(SafeFileName, aSafeNameStaysAsItIs) {
    for (const auto& c : cases()) {
        for (const auto& [rules, safe] :
             {std::pair{FileNameRules::posix, c.posix}, {FileNameRules::windows, c.windows}}) {
            EXPECT_EQ(app::safeFileName(safe, rules), safe) << c.offered;
            EXPECT_LE(safe.size(), app::maxFileNameBytes);
        }
    }
}

// Checks against the file system itself that a name makes one entry in this folder, spelled
// exactly so. A separator left in would point elsewhere, and on NTFS a colon would open a stream
// of another file.
TEST(SafeFileName, eachNameIsOneNewFileInTheFolderChosen) {
    testsupport::TempDir dir;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.offered);
        // Without a second argument the rules are those of the system the test is built for.
        const std::string name = app::safeFileName(c.offered);
        const auto path = dir.path() / platform::pathFromUtf8(name);
        std::error_code ec;
        {
            // The inner scope closes the file before it is listed and removed; Windows can refuse
            // to delete an open one.
            const platform::File file = platform::createNew(path, ec);
            ASSERT_TRUE(file) << name << ": " << ec.message();
        }
        std::vector<std::string> listed;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            listed.push_back(platform::utf8(entry.path().filename()));
        }
        EXPECT_EQ(listed, std::vector<std::string>{name});
        // The folder must be empty for the next case: several offered names become "download", and
        // the listing expects a single entry.
        std::filesystem::remove(path, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
}

} // namespace
