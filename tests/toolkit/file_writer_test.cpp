// The atomic save: the target changes only on a successful commit, and no temporary file
// survives either way.
#include "temp_folder.hpp"
#include "toolkit/file_writer.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

TEST(FileWriter, commitReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
    TempFolder folder;
    const auto target = folder.write("offer.bin", "old content");
    std::error_code ec;
    auto writer = toolkit::FileWriter::create(target, ec);
    ASSERT_TRUE(writer) << ec.message();
    EXPECT_EQ(writer->path(), target);
    EXPECT_EQ(writer->temporaryPath().parent_path(), target.parent_path());
    EXPECT_TRUE(fs::exists(writer->temporaryPath()));

    EXPECT_FALSE(writer->write("new "));
    EXPECT_FALSE(writer->write("content"));
    EXPECT_EQ(folder.read("offer.bin"), "old content"); // untouched until commit
    EXPECT_EQ(writer->size(), 11u);

    EXPECT_FALSE(writer->commit());
    EXPECT_EQ(folder.read("offer.bin"), "new content");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"offer.bin"});
    EXPECT_TRUE(writer->commit()); // once only
    EXPECT_TRUE(writer->write("late"));
}

TEST(FileWriter, abandoningLeavesTheOldFileAndRemovesTheTemporaryFile) {
    TempFolder folder;
    const auto target = folder.write("offer.bin", "old content");
    {
        std::error_code ec;
        auto writer = toolkit::FileWriter::create(target, ec);
        ASSERT_TRUE(writer);
        writer->write(std::string(100000, 'x'));
        EXPECT_EQ(folder.names().size(), 2u);
    } // a download that failed halfway
    EXPECT_EQ(folder.read("offer.bin"), "old content");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"offer.bin"});
}

TEST(FileWriter, abandoningANewFileLeavesNothing) {
    TempFolder folder;
    {
        std::error_code ec;
        auto writer = toolkit::FileWriter::create(folder.path() / "new.txt", ec);
        ASSERT_TRUE(writer);
        writer->write("partial");
    }
    EXPECT_TRUE(folder.names().empty());
}

#ifndef _WIN32 // permission bits are a POSIX file system's
TEST(FileWriter, replacingKeepsThePermissionsOfTheOldFile) {
    TempFolder folder;
    const auto target = folder.write("script.sh", "old");
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read);
    std::error_code ec;
    auto writer = toolkit::FileWriter::create(target, ec);
    ASSERT_TRUE(writer);
    writer->write("new");
    ASSERT_FALSE(writer->commit());
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read);
}
#endif

TEST(FileWriter, refusesTargetsItCannotWrite) {
    TempFolder folder;
    fs::create_directory(folder.path() / "sub");
    const fs::path cases[] = {
        folder.path() / "missing" / "file.txt", // no such folder
        folder.path() / "sub",                  // a folder
        folder.path() / "sub" / "",             // no file name
    };
    for (const auto& target : cases) {
        std::error_code ec;
        EXPECT_FALSE(toolkit::FileWriter::create(target, ec)) << target;
        EXPECT_TRUE(ec) << target;
    }
    EXPECT_EQ(folder.names(), std::vector<std::string>{"sub"});
}

} // namespace
