// Reading a planned archive again from an offset, as an upload that resumes does: from
// every kind of place, by a reader fresh or one that has read before, behind or beyond
// it, the bytes are those a reader from the start gives there; members read whole
// before are not opened again; a member read again that is no longer what the plan saw
// fails the seek. The Windows build runs these under Wine.
#include "platform/utf8_path.hpp"
#include "seek_tree.hpp"
#include "support/temp_dir.hpp"
#include "zip/archive.hpp"
#include "zip/error.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;
using ziptest::difference;
using ziptest::kBigName;
using ziptest::readOn;
using ziptest::SeekTree;

TEST(Seek, givesTheTailOfAWholeReadFromEveryPlaceWhereverTheReaderWas) {
    TempDir dir;
    const SeekTree tree(dir);
    ASSERT_TRUE(tree.plan);
    ASSERT_EQ(tree.whole.size(), tree.plan->size());
    const std::uint64_t size = tree.whole.size();
    for (const auto& [where, offset] : tree.places()) {
        // Fresh, behind the offset (a seek forwards), a little beyond it and at the end
        // (seeks backwards; the latter with every CRC known).
        const std::uint64_t before[] = {0, offset / 2, std::min(size, offset + 70000), size};
        for (const std::uint64_t read : before) {
            zip::ArchiveReader reader(*tree.plan);
            std::error_code error;
            const std::string head = readOn(reader, error, read);
            ASSERT_EQ(head, tree.whole.substr(0, read)) << error.message();
            ASSERT_FALSE(reader.seek(offset)) << where << " after " << read;
            const std::string tail = readOn(reader, error);
            EXPECT_FALSE(error) << where << " after " << read << ": " << error.message();
            EXPECT_EQ(difference(tail, tree.whole.substr(offset)), "")
                << where << " after " << read;
        }
    }
}

TEST(Seek, movesOneReaderBackAndForthAndRefusesToGoPastTheEnd) {
    TempDir dir;
    const SeekTree tree(dir);
    ASSERT_TRUE(tree.plan);
    const std::uint64_t size = tree.whole.size();
    const struct {
        std::optional<std::uint64_t> to; // none: read on from where the reader is
        std::error_code error;
        std::uint64_t read;
    } steps[] = {
        {tree.data(kBigName) + 100001, {}, 5000},
        {0, {}, 5000},
        {size + 1, zip::Error::beyond_end, 0},
        {std::nullopt, {}, 3000}, // still where it was before the refused seek
        {tree.directory() + 60, {}, size},
        {tree.header("Baum/z.txt"), {}, 5000},
        {tree.data(kBigName) + 1, {}, 5000},
        {size, {}, 10},
        {size - 1, {}, 10},
        {tree.data("Baum/a.txt") + 2, {}, size},
    };
    zip::ArchiveReader reader(*tree.plan);
    std::uint64_t at = 0;
    int step = 0;
    for (const auto& [to, expected, read] : steps) {
        ++step;
        if (to) {
            EXPECT_EQ(reader.seek(*to), expected) << "step " << step;
            if (!expected) {
                at = *to;
            }
        }
        std::error_code error;
        const std::string got = readOn(reader, error, read);
        EXPECT_FALSE(error) << "step " << step << ": " << error.message();
        EXPECT_EQ(difference(got, tree.whole.substr(at, read)), "") << "step " << step;
        at += got.size();
    }
}

TEST(Seek, landsOnEveryByteOutsideTheBigFilesData) {
    TempDir dir;
    const SeekTree tree(dir);
    ASSERT_TRUE(tree.plan);
    const std::uint64_t size = tree.whole.size();
    zip::ArchiveReader reader(*tree.plan);
    std::error_code error;
    ASSERT_EQ(readOn(reader, error), tree.whole);
    // Backwards from the end, as far as the big file's descriptor; then from its first
    // data byte back to the start.
    for (std::uint64_t at = size + 1; at-- > 0;) {
        if (at > tree.data(kBigName) && at < tree.descriptor(kBigName)) {
            at = tree.data(kBigName) + 1;
            continue;
        }
        ASSERT_FALSE(reader.seek(at)) << at;
        const std::string got = readOn(reader, error, 2000);
        ASSERT_FALSE(error) << at << ": " << error.message();
        ASSERT_EQ(difference(got, tree.whole.substr(at, 2000)), "") << at;
    }
}

TEST(Seek, doesNotOpenAgainTheMembersItReadWholeBefore) {
    TempDir dir;
    const SeekTree tree(dir);
    ASSERT_TRUE(tree.plan);
    zip::ArchiveReader reader(*tree.plan);
    std::error_code error;
    ASSERT_EQ(readOn(reader, error), tree.whole);
    // Every file before the big one goes: opening one again would fail.
    int gone = 0;
    for (const auto& member : tree.plan->members) {
        if (member.name == kBigName) {
            break;
        }
        if (!member.source.empty()) {
            fs::remove(member.source);
            ++gone;
        }
    }
    ASSERT_EQ(gone, 3);
    const std::uint64_t offsets[] = {
        tree.data(kBigName) + 100001, tree.descriptor("Baum/d empty.txt"),
        tree.header("Baum/z.txt"),    tree.directory() + 60,
        tree.data(kBigName) + 7,
    };
    for (const std::uint64_t offset : offsets) {
        ASSERT_FALSE(reader.seek(offset)) << offset;
        EXPECT_EQ(difference(readOn(reader, error), tree.whole.substr(offset)), "") << offset;
        EXPECT_FALSE(error) << offset << ": " << error.message();
        // A fresh reader has to read them for their CRCs, and cannot.
        zip::ArchiveReader fresh(*tree.plan);
        EXPECT_TRUE(fresh.seek(offset)) << offset;
    }
}

TEST(Seek, failsWhenAMemberReadAgainIsNoLongerWhatThePlanSaw) {
    const struct {
        const char* change;
        void (*make)(const fs::path&);
        // A seek to the big file's first data byte reads it as it comes: only its size
        // matters then, as for a read from the start.
        std::error_code readFromItsStart;
    } cases[] = {
        {"modification time moved",
         [](const fs::path& file) {
             fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
         },
         {}},
        {"grew", [](const fs::path& file) { fs::resize_file(file, ziptest::kBigSize + 1); },
         zip::Error::member_grew},
        {"shrank", [](const fs::path& file) { fs::resize_file(file, ziptest::kBigSize - 1); },
         zip::Error::member_shrank},
    };
    for (const auto& [change, make, readFromItsStart] : cases) {
        TempDir dir;
        const SeekTree tree(dir);
        ASSERT_TRUE(tree.plan);
        zip::ArchiveReader reader(*tree.plan);
        std::error_code error;
        ASSERT_EQ(readOn(reader, error), tree.whole);
        make(tree.big);

        // Straddled: read again up to the offset.
        EXPECT_EQ(reader.seek(tree.data(kBigName) + 100001), zip::Error::changed) << change;
        EXPECT_EQ(readOn(reader, error), "") << change;
        EXPECT_EQ(error, zip::Error::changed) << change;
        // Not known to a fresh reader: read whole for its CRC.
        zip::ArchiveReader fresh(*tree.plan);
        EXPECT_EQ(fresh.seek(tree.descriptor(kBigName)), zip::Error::changed) << change;
        EXPECT_EQ(fresh.seek(tree.directory()), zip::Error::changed) << change;

        // Known: past it the reader goes on as if nothing had happened.
        const std::uint64_t after = tree.header("Baum/z.txt");
        ASSERT_FALSE(reader.seek(after)) << change;
        EXPECT_EQ(difference(readOn(reader, error), tree.whole.substr(after)), "") << change;
        EXPECT_FALSE(error) << change << ": " << error.message();

        const std::uint64_t start = tree.data(kBigName);
        ASSERT_FALSE(reader.seek(start)) << change;
        readOn(reader, error);
        EXPECT_EQ(error, readFromItsStart) << change << ": " << error.message();
    }
}

} // namespace
