// The archive's own parts on the system it was built for: the CRC against known values,
// every record's size as planned against the bytes made, the names and order a plan
// takes from a real tree (names beyond ASCII through the system's own file names),
// links left out, a folder past 260 characters (as a folder dialog may give one),
// modification times, and the failures: a path that cannot be read,
// a file that changed size between the plan and the read. The Windows build runs these
// under Wine.
#include "archive_read.hpp"
#include "platform/files.hpp"
#include "platform/long_path.hpp"
#include "platform/utf8_path.hpp"
#include "support/long_folder.hpp"
#include "support/temp_dir.hpp"
#include "zip/archive.hpp"
#include "zip/crc32.hpp"
#include "zip/dos_time.hpp"
#include "zip/error.hpp"
#include "zip/layout.hpp"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// Keeps the plan's order, so comparing the result with a list checks the order of the members as
// well as their names.
std::vector<std::string> names(const zip::Plan& plan) {
    std::vector<std::string> out;
    for (const auto& member : plan.members) {
        out.push_back(member.name);
    }
    return out;
}

// Little-endian, highest byte first into v. The index is unchecked, so the caller must know that
// four bytes follow at.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<unsigned char>(bytes[at + std::size_t(i)]);
    }
    return v;
}

TEST(Crc32, matchesKnownValuesWholeAndInPieces) {
    const struct {
        std::string text;
        std::uint32_t crc;
    } cases[] = {
        {"", 0},
        {"a", 0xE8B7BE43},
        {"123456789", 0xCBF43926},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const auto& [text, crc] : cases) {
        EXPECT_EQ(zip::crc32(0, text.data(), text.size()), crc) << text;
        // The first argument carries the CRC of what came before, 0 at the start, so two calls
        // must give the same as one. Cuts at 0 and at the full length make one piece empty, which
        // must leave the CRC as it was.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            const std::uint32_t first = zip::crc32(0, text.data(), cut);
            EXPECT_EQ(zip::crc32(first, text.data() + cut, text.size() - cut), crc) << cut;
        }
    }
}

// Each size function must agree with the builder of the same record, since a plan's size is told
// before any record is made. The limit is the largest 32-bit value, which zip reserves to say that
// the real number is in a zip64 field, so the values tried lie just below, on and above it.
TEST(Layout, everyRecordIsAsLongAsPlannedAcrossTheZip64Limits) {
    constexpr std::uint64_t limit = 0xFFFFFFFF;
    const std::uint64_t sizes[] = {0, 1, limit - 1, limit, limit + 1, std::uint64_t(1) << 40};
    const std::uint64_t offsets[] = {0, limit - 1, limit, std::uint64_t(1) << 40};
    for (const bool folder : {false, true}) {
        for (const std::uint64_t size : sizes) {
            zip::Member member;
            // The é takes two bytes in UTF-8, so a size that counted characters would come out one
            // short.
            member.name = folder ? "tree/é/" : "tree/é.bin";
            // An empty source is what marks a member as a folder; its size stays 0 whatever the
            // loop's size is.
            member.source = folder ? fs::path() : fs::path("x");
            member.size = folder ? 0 : size;
            EXPECT_EQ(zip::localHeader(member).size(), zip::localHeaderSize(member)) << size;
            EXPECT_EQ(zip::descriptor(member, 1).size(), zip::descriptorSize(member)) << size;
            // The central header holds the member's offset as well as its size, and either can
            // pass the limit alone, so they are tried in every pairing.
            for (const std::uint64_t offset : offsets) {
                EXPECT_EQ(zip::centralHeader(member, offset, 1).size(),
                          zip::centralHeaderSize(member, offset))
                    << size << " at " << offset;
            }
        }
    }
    // The entry count has a 16-bit field with its own reserved value, 0xFFFF: 0xFFFE is the last
    // count that fits, and 70000 is well past it.
    const std::uint64_t counts[] = {0, 0xFFFE, 0xFFFF, 70000};
    for (const std::uint64_t count : counts) {
        for (const std::uint64_t offset : offsets) {
            for (const std::uint64_t size : {std::uint64_t(0), limit - 1, limit}) {
                const std::string end = zip::endRecords(count, offset, size);
                // Asserted rather than expected, because the next line subtracts 22 from this
                // length and reads there.
                ASSERT_EQ(end.size(), zip::endRecordsSize(count, offset, size));
                // Whatever zip64 records come first, the plain end record must be the last 22
                // bytes, where unzippers look for it.
                EXPECT_EQ(le32(end, end.size() - 22), 0x06054b50u);
            }
        }
    }
}

TEST(Plan, takesAFolderTreeInNameOrderUnderItsOwnName) {
    TempDir dir;
    const fs::path root = dir / "Fotos";
    // Written in another order than the plan must give, so that the order of creation cannot pass
    // for sorting.
    const std::string files[] = {"b.txt", "a/ß.txt", "a/Привет.txt", "a/日本語.txt", "é/x"};
    for (const auto& name : files) {
        dir.write(fs::path("Fotos") / platform::pathFromUtf8(name), "content of " + name);
    }
    fs::create_directories(root / "empty");
    fs::create_directories(root / "a" / "deeper" / "empty too");

    zip::PlanFailure failure;
    const auto plan = zip::planArchive({root}, failure);
    ASSERT_TRUE(plan) << failure.error.message() << " " << failure.path;
    EXPECT_EQ(plan->archiveName, "Fotos.zip");
    // Each folder comes just before its own contents, and files and folders are sorted together:
    // b.txt falls between a/ and empty/. Names beyond ASCII follow the ASCII ones, as their UTF-8
    // bytes are higher, which puts é/ last.
    const std::vector<std::string> expected = {
        "Fotos/",        "Fotos/a/",           "Fotos/a/deeper/",    "Fotos/a/deeper/empty too/",
        "Fotos/a/ß.txt", "Fotos/a/Привет.txt", "Fotos/a/日本語.txt", "Fotos/b.txt",
        "Fotos/empty/",  "Fotos/é/",           "Fotos/é/x",
    };
    EXPECT_EQ(names(*plan), expected);
    for (const auto& member : plan->members) {
        const bool folder = member.name.back() == '/';
        EXPECT_EQ(member.source.empty(), folder) << member.name;
        if (!folder) {
            // Cuts the six bytes of "Fotos/" to get back the name the content was written from.
            // Sizes are in bytes: "content of a/ß.txt" is 19, with two for the ß.
            EXPECT_EQ(member.size, ("content of " + member.name.substr(6)).size()) << member.name;
        }
    }

    std::error_code error;
    const std::string archive = ziptest::readAll(*plan, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(archive.size(), plan->size());
    // The text can be found as it is only because the data is stored uncompressed.
    EXPECT_NE(archive.find("content of a/Привет.txt"), std::string::npos);
}

TEST(Plan, takesAFolderPastTheOldPathLimit) {
    TempDir dir;
    const testsupport::LongFolder deep(dir.path());
    // Without this the test could pass on a path too short to show anything.
    ASSERT_GT(deep.path().native().size(), 260u);
    std::error_code ec;
    {
        // The inner block lets go of the file before the plan is made, so that the eleven bytes
        // are on disk and their size is right.
        auto file = platform::createNew(deep.path() / platform::pathFromUtf8("Grüße.txt"), ec);
        ASSERT_TRUE(file) << ec.message();
        ASSERT_EQ(std::fwrite("deep inside", 1, 11, file.get()), 11u);
    }
    fs::create_directory(platform::longPath(deep.path() / "leer"), ec);
    ASSERT_FALSE(ec) << ec.message();

    zip::PlanFailure failure;
    const auto plan = zip::planArchive({deep.path()}, failure);
    ASSERT_TRUE(plan) << failure.error.message() << " " << platform::utf8(failure.path);
    // Only the last part of the long path may reach the archive, as the name of the top folder and
    // of the archive itself.
    const std::string top = platform::genericUtf8(deep.path().filename());
    EXPECT_EQ(plan->archiveName, top + ".zip");
    const std::vector<std::string> expected = {top + "/", top + "/Grüße.txt", top + "/leer/"};
    EXPECT_EQ(names(*plan), expected);

    const std::string archive = ziptest::readAll(*plan, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(archive.size(), plan->size());
    EXPECT_NE(archive.find("deep inside"), std::string::npos);
}

TEST(Plan, namesTheArchiveAfterWhatWasChosen) {
    TempDir dir;
    dir.write("one.txt", "1");
    dir.write("two.txt", "2");
    dir.write("other/one.txt", "1 again");
    dir.write("Folder/in.txt", "in");
    // Members follow the order of choosing, not of names, and the archive is named after the first
    // item with a count of the others: three chosen give "and 2 more". The second case ends in a
    // separator, so its last path component is empty and the name must come from the one before.
    const struct {
        std::vector<fs::path> chosen;
        std::string archiveName;
        std::vector<std::string> names;
    } cases[] = {
        {{dir / "Folder"}, "Folder.zip", {"Folder/", "Folder/in.txt"}},
        {{dir.path() / "Folder" / ""}, "Folder.zip", {"Folder/", "Folder/in.txt"}},
        {{dir / "one.txt"}, "one.txt.zip", {"one.txt"}},
        {{dir / "one.txt", dir / "two.txt", dir / "Folder"},
         "one.txt and 2 more.zip",
         {"one.txt", "two.txt", "Folder/", "Folder/in.txt"}},
        // Two chosen items of one name would be two members of one name.
        {{dir / "one.txt", dir.path() / "other" / "one.txt"},
         "one.txt and 1 more.zip",
         {"one.txt", "one (2).txt"}},
    };
    for (const auto& [chosen, archiveName, expected] : cases) {
        zip::PlanFailure failure;
        const auto plan = zip::planArchive(chosen, failure);
        ASSERT_TRUE(plan) << failure.error.message() << " " << failure.path;
        EXPECT_EQ(plan->archiveName, archiveName);
        EXPECT_EQ(names(*plan), expected);
        std::error_code error;
        EXPECT_EQ(ziptest::readAll(*plan, error).size(), plan->size());
        EXPECT_FALSE(error) << error.message();
    }
}

TEST(Plan, leavesOutEveryLinkWhereverItPoints) {
    TempDir dir;
    dir.write("outside/secret.txt", "not to be sent");
    dir.write("tree/kept.txt", "kept");
    std::error_code ec;
    // The first link shows whether links can be made here at all; if not, the test is skipped. The
    // later calls take no error code and throw if they fail.
    fs::create_symlink(dir / "outside" / "secret.txt", dir / "tree" / "to a file", ec);
    if (ec) {
        GTEST_SKIP() << "cannot make a symbolic link here: " << ec.message();
    }
    fs::create_directory_symlink(dir / "outside", dir / "tree" / "to a folder");
    // Points back at the folder that holds it, so a walk that followed links would go round in it.
    fs::create_directory_symlink(dir / "tree", dir / "tree" / "loop");
    fs::create_symlink(dir / "nowhere", dir / "tree" / "dangling");

    zip::PlanFailure failure;
    const auto plan = zip::planArchive({dir / "tree"}, failure);
    ASSERT_TRUE(plan) << failure.error.message() << " " << failure.path;
    EXPECT_EQ(names(*plan), (std::vector<std::string>{"tree/", "tree/kept.txt"}));
}

TEST(Plan, failsNamingThePathThatCannotBeRead) {
    TempDir dir;
    dir.write("tree/a.txt", "a");
    const fs::path missing = dir / "gone.txt";
    zip::PlanFailure failure;
    // The readable tree comes first, so the failure must name the second item and not merely the
    // first one chosen.
    EXPECT_FALSE(zip::planArchive({dir / "tree", missing}, failure));
    EXPECT_EQ(failure.path, missing);
    EXPECT_EQ(failure.error, std::errc::no_such_file_or_directory);

    const fs::path locked = dir.write("tree/locked.txt", "locked");
    fs::permissions(locked, fs::perms::none);
    // Mode 000 does not stop every user, so opening the file shows whether the refusal can be
    // tested here. The permissions are given back before the skip, as they are at the end of the
    // test.
    if (std::FILE* probe = std::fopen(locked.string().c_str(), "rb")) {
        std::fclose(probe);
        fs::permissions(locked, fs::perms::owner_all);
        GTEST_SKIP() << "this user reads files whatever their permissions (root, or a "
                        "system without them): Plan.failsOnAFileTheUserCannotRead of the "
                        "Linux build tests the unreadable file as another user";
    }
    // Clears the missing file's path and error, so that the checks below see only what the second
    // plan reports.
    failure = {};
    EXPECT_FALSE(zip::planArchive({dir / "tree"}, failure));
    EXPECT_EQ(failure.path, locked);
    EXPECT_EQ(failure.error, std::errc::permission_denied);
    fs::permissions(locked, fs::perms::owner_all);
}

TEST(Reader, failsWhenAMemberChangedSizeOrWentAfterThePlan) {
    const struct {
        const char* change;
        std::string content;   // empty: the file is removed
        std::error_code error; // none: whatever the system says
    } cases[] = {
        {"grew", "0123456789 and more", zip::Error::member_grew},
        {"shrank", "01234", zip::Error::member_shrank},
        // The system's own error, in its own category (Windows gives its code for a
        // missing file, not errno's): any will do.
        {"went", "", {}},
    };
    for (const auto& [change, content, expected] : cases) {
        TempDir dir;
        dir.write("tree/first.txt", "before");
        // Planned at 10 bytes; the cases then make it 19, 5 or gone. It sorts after first.txt, so
        // the read has a whole member behind it when it meets the change.
        const fs::path file = dir.write("tree/second.txt", "0123456789");
        zip::PlanFailure failure;
        const auto plan = zip::planArchive({dir / "tree"}, failure);
        ASSERT_TRUE(plan) << failure.error.message();
        if (content.empty()) {
            fs::remove(file);
        } else {
            testsupport::writeFile(file, content);
        }
        std::error_code error;
        const std::string archive = ziptest::readAll(*plan, error);
        // A default error_code is false, which sends the removed file to the looser check that
        // there is some error.
        if (expected) {
            EXPECT_EQ(error, expected) << change << ": " << error.message();
        } else {
            EXPECT_TRUE(error) << change;
        }
        // A failed read must end short of the planned size, not fill up the missing bytes.
        EXPECT_LT(archive.size(), plan->size()) << change;
    }
}

TEST(DosTime, keepsLocalTimeInTwoSecondStepsAndClampsToTheYearsZipHas) {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 14;
    local.tm_min = 27;
    local.tm_sec = 39;
    // Lets mktime work out whether summer time applies, so the hour stays 14 in whatever zone the
    // test runs.
    local.tm_isdst = -1;
    const auto moment = std::chrono::system_clock::from_time_t(std::mktime(&local));
    const zip::DosTime dos = zip::dosTime(std::chrono::file_clock::from_sys(moment));
    // The year counts from 1980, so 2024 is 44, and months count from 1, so tm_mon 2 becomes 3.
    EXPECT_EQ(dos.date, (44 << 9) | (3 << 5) | 5);
    // Seconds are kept halved in five bits: 39 becomes 19, which reads back as 38.
    EXPECT_EQ(dos.time, (14 << 11) | (27 << 5) | 19);

    const zip::DosTime early =
        zip::dosTime(std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(0)));
    // 1970 lies before the first year the format can hold, so it becomes 1 January 1980 at
    // midnight: year 0, month 1, day 1. A local zone behind UTC makes it 1969, with the same
    // result.
    EXPECT_EQ(early.date, (1 << 5) | 1);
    EXPECT_EQ(early.time, 0);
}

} // namespace
