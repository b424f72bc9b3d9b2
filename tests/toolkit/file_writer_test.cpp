// The atomic save: the target changes only on a successful commit, and no temporary file
// survives either way.
#include "support/temp_dir.hpp"
#include "toolkit/file_writer.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

TEST(FileWriter, commitReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
    TempDir folder{"toolkit-test"};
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
    TempDir folder{"toolkit-test"};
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
    TempDir folder{"toolkit-test"};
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
    TempDir folder{"toolkit-test"};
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

// The disk refuses bytes (here: a file size limit, as a full disk would): whether the
// refusal shows at a write or only when buffered bytes reach the disk at commit, the
// save fails, the old file stays and no temporary file is left.
TEST(FileWriter, bytesTheDiskRefusesFailTheSaveWhenEverTheyReachIt) {
    struct Limit {
        rlimit saved{};
        void (*handler)(int) = nullptr;
        explicit Limit(rlim_t bytes) {
            getrlimit(RLIMIT_FSIZE, &saved);
            handler = std::signal(SIGXFSZ, SIG_IGN); // EFBIG instead of the signal
            rlimit lower = saved;
            lower.rlim_cur = bytes;
            setrlimit(RLIMIT_FSIZE, &lower);
        }
        ~Limit() {
            setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, handler);
        }
    };
    for (const std::size_t size : {std::size_t{40000}, std::size_t{4000000}}) {
        TempDir folder{"toolkit-test"};
        const auto target = folder.write("offer.bin", "old content");
        std::error_code ec;
        auto writer = toolkit::FileWriter::create(target, ec);
        ASSERT_TRUE(writer);
        std::error_code failed;
        {
            const Limit limit(20000);
            const std::string piece(16384, 'x');
            for (std::size_t done = 0; done < size && !failed; done += piece.size())
                failed = writer->write(piece);
            if (!failed)
                failed = writer->commit();
        }
        EXPECT_EQ(failed, std::errc::file_too_large) << size << ": " << failed.message();
        EXPECT_TRUE(writer->commit()) << size; // nothing to commit after a failure
        EXPECT_EQ(folder.read("offer.bin"), "old content") << size;
        writer.reset();
        EXPECT_EQ(folder.names(), std::vector<std::string>{"offer.bin"}) << size;
    }
}
#endif

TEST(FileWriter, refusesTargetsItCannotWrite) {
    TempDir folder{"toolkit-test"};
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
