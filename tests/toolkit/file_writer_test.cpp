// The atomic save: the target changes only on a successful commit, and no temporary file
// survives either way; also past 260 characters, and on Windows while another program
// holds the target for a moment or for too long.
#include "platform/utf8_path.hpp"
#include "support/long_folder.hpp"
#include "support/temp_dir.hpp"
#include "toolkit/file_writer.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "support/held_open.hpp"
#else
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

TEST(FileWriter, savesIntoAPathLongerThan260Characters) {
    TempDir folder{"toolkit-test"};
    const testsupport::LongFolder deep(folder.path());
    const auto target =
        deep.path() / platform::pathFromUtf8(
                          "\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82 \xe6\x8a\xa5\xe5\x91\x8a.txt");
    ASSERT_GT(target.native().size(), 260u);
    for (const std::string content : {"first", "second, replacing it"}) {
        std::error_code ec;
        auto writer = toolkit::FileWriter::create(target, ec);
        ASSERT_TRUE(writer) << ec.message();
        EXPECT_FALSE(writer->write(content));
        ASSERT_FALSE(writer->commit());
        EXPECT_EQ(testsupport::readFile(target), content);
    }
    std::error_code ec;
    auto abandoned = toolkit::FileWriter::create(target, ec);
    ASSERT_TRUE(abandoned) << ec.message();
    EXPECT_EQ(deep.names().size(), 2u);
    abandoned.reset();
    EXPECT_EQ(deep.names(), std::vector<std::string>{platform::utf8(target.filename())});
}

#ifdef _WIN32
// Another program holds the target as a scanner does: half a second is waited out, ten
// seconds outlast the save's patience. Saves "new content" over "old content" while the
// target is held for `held`; what the commit said.
std::error_code saveOverTargetHeldFor(TempDir& folder, std::chrono::milliseconds held) {
    const auto target = folder.write("offer.bin", "old content");
    std::error_code ec;
    auto writer = toolkit::FileWriter::create(target, ec);
    if (!writer) {
        ADD_FAILURE() << ec.message();
        return ec;
    }
    EXPECT_FALSE(writer->write("new content"));
    const testsupport::HeldOpen scanner(target, held);
    EXPECT_TRUE(scanner.held());
    return writer->commit();
}

TEST(FileWriter, aTargetHeldForAMomentIsReplacedOnceItIsReleased) {
    TempDir folder{"toolkit-test"};
    const auto committed = saveOverTargetHeldFor(folder, std::chrono::milliseconds(500));
    EXPECT_FALSE(committed) << committed.message();
    EXPECT_EQ(folder.read("offer.bin"), "new content");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"offer.bin"});
}

TEST(FileWriter, aTargetHeldTooLongFailsTheSaveAndKeepsTheOldFile) {
    TempDir folder{"toolkit-test"};
    const auto committed = saveOverTargetHeldFor(folder, std::chrono::seconds(10));
    EXPECT_TRUE(committed == std::errc::permission_denied ||
                committed.value() == ERROR_SHARING_VIOLATION)
        << committed.message();
    EXPECT_EQ(folder.read("offer.bin"), "old content");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"offer.bin"}) << "no temporary file is left";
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
