// A file as an upload's source that resumes: it reads on from the offset only while
// the file is what it was when it was offered.
#include "app/offer_source.hpp"
#include "app/upload.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::chrono_literals;

// Fixed bytes, so a second call with the same size gives the same content. The pattern starts 7,
// 138, 18 and repeats every 251 bytes, which divides neither 4096 nor 65536: a read off by one
// whole buffer does not match by chance.
std::string content(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

// The loop ends at the first read of 0 bytes and does not look at `error`, so a short result alone
// does not tell a failure from the end of the file; the caller checks `error`.
std::string readAll(app::OfferSource& source, std::error_code& error) {
    std::string out;
    char buffer[4096];
    while (const std::size_t got = source.read(buffer, sizeof buffer, error))
        out.append(buffer, got);
    return out;
}

TEST(FileSourceTest, anUnchangedFileReadsOnFromTheOffset) {
    testsupport::TempDir dir;
    const std::string bytes = content(100000);
    const auto path = dir.write("offered.bin", bytes);
    std::error_code error;
    const auto stamp = platform::fileStamp(path, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(stamp.size, bytes.size());
    // The last offset, 100000, is the end of the file itself: seeking there succeeds and leaves an
    // empty rest to read.
    for (const std::size_t offset :
         {std::size_t{0}, std::size_t{1}, std::size_t{65536}, bytes.size() - 1, bytes.size()}) {
        SCOPED_TRACE(offset);
        app::FileSource source(path, stamp, error);
        ASSERT_TRUE(source.open()) << error.message();
        ASSERT_FALSE(source.seek(offset));
        EXPECT_EQ(readAll(source, error), bytes.substr(offset));
        EXPECT_FALSE(error);
        // Back again, as a second resume of the same upload does.
        ASSERT_FALSE(source.seek(offset / 2));
        // The source had just been read to its end, so seek() must also work from there: offset
        // 65536 goes back to 32768.
        EXPECT_EQ(readAll(source, error), bytes.substr(offset / 2));
    }
    app::FileSource source(path, stamp, error);
    // One byte past the end is refused even though the file is unchanged.
    EXPECT_EQ(source.seek(bytes.size() + 1), app::UploadError::sourceChanged);
}

TEST(FileSourceTest, aFileThatChangedSinceTheOfferDoesNotSeek) {
    const std::string bytes = content(70000);
    const struct {
        const char* what;
        void (*change)(const std::filesystem::path&);
        std::error_code error; // of seek(); none where the system refuses the change
    } cases[] = {
        {"modified later (touched)",
         [](const std::filesystem::path& p) {
             std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + 2s);
         },
         app::UploadError::sourceChanged},
        {"grown by a byte, its time kept",
         [](const std::filesystem::path& p) {
             // Putting the time back leaves the size, 70001 instead of 70000, as the sign of the
             // change.
             const auto time = std::filesystem::last_write_time(p);
             std::ofstream(p, std::ios::binary | std::ios::app) << 'x';
             std::filesystem::last_write_time(p, time);
         },
         app::UploadError::sourceChanged},
        {"cut by a byte, its time kept",
         [](const std::filesystem::path& p) {
             const auto time = std::filesystem::last_write_time(p);
             std::filesystem::resize_file(p, std::filesystem::file_size(p) - 1);
             std::filesystem::last_write_time(p, time);
         },
         app::UploadError::sourceChanged},
        {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); },
         std::make_error_code(std::errc::no_such_file_or_directory)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const auto path = dir.write("offered.bin", bytes);
        std::error_code error;
        const auto stamp = platform::fileStamp(path, error);
        ASSERT_FALSE(error);
        // Built before the change, so seek() has to look at the file again. On POSIX systems a
        // removed file stays readable through an open handle; only a fresh look at the path can
        // report it missing.
        app::FileSource source(path, stamp, error);
        ASSERT_TRUE(source.open());
        std::error_code changeError;
        try {
            c.change(path);
        } catch (const std::filesystem::filesystem_error& e) {
            changeError = e.code();
        }
        if (changeError) {
            // Windows keeps a file open for reading from being removed or cut: it stays
            // what was offered and reads on.
            ASSERT_FALSE(source.seek(1000)) << changeError.message();
            EXPECT_EQ(readAll(source, error), bytes.substr(1000));
            continue;
        }
        const auto sought = source.seek(1000);
        // Compared as a condition because the system's own code for a missing file may be of
        // another category than the generic one in the table, and two error codes are equal only
        // within one category.
        EXPECT_TRUE(sought == c.error.default_error_condition()) << sought.message();
    }
}

TEST(FileSourceTest, aSourceWithoutAStampSeeksWithoutLooking) {
    testsupport::TempDir dir;
    const auto path = dir.write("f.bin", content(5000));
    std::error_code error;
    app::FileSource source(path, error);
    // The same touch that ends in sourceChanged in the test above; with no stamp to compare, the
    // seek succeeds and the last 1000 bytes follow.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 2s);
    ASSERT_FALSE(source.seek(4000));
    EXPECT_EQ(readAll(source, error), content(5000).substr(4000));
}

} // namespace
