// Archives as other programs read them: `unzip -t` and Python's zipfile must accept a
// tree with names beyond ASCII and empty folders, several chosen items, 70,000 small
// files (ZIP64 by count) and a 4 GiB + 1 member (ZIP64 by size, a sparse file), and
// each must be exactly as long as its plan said; and an archive whose head was read
// once and whose tail was read again from an offset by the offer's source, as a
// resumed upload sends it.
#include "app/archive_source.hpp"
#include "archive_read.hpp"
#include "platform/utf8_path.hpp"
#include "seek_tree.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "zip/archive.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

using testsupport::ChildProcess;
using testsupport::TempDir;

constexpr auto kReaderWait = std::chrono::minutes(10);

// Runs a reader with its output in a log; its exit status, and the log on failure.
int runReader(const std::vector<std::string>& argv, const fs::path& log) {
    ChildProcess reader(argv, log);
    const auto status = reader.wait(kReaderWait);
    if (!status || *status != 0) {
        ADD_FAILURE() << argv[0] << " said:\n" << testsupport::readFile(log);
    }
    return status ? *status : -1;
}

// Lets both readers check the archive of `plan` in `archive`.
void expectReadersAcceptFile(const TempDir& dir, const zip::Plan& plan, const fs::path& archive) {
    const fs::path manifest = dir / "out" / "manifest";
    {
        std::ofstream out(manifest, std::ios::binary);
        for (const auto& member : plan.members) {
            out << member.name << '\t' << member.source.string() << '\n';
        }
    }
    EXPECT_EQ(runReader({"unzip", "-tqq", archive.string()}, dir / "out" / "unzip.log"), 0);
    EXPECT_EQ(runReader({"/usr/bin/python3", FERROVANE_CHECK_ARCHIVE, archive.string(),
                         manifest.string()},
                        dir / "out" / "zipfile.log"),
              0);
}

// Writes the archive of `chosen` (into dir/out/<its name>), checks its length against
// the plan and lets both readers check it; the plan into `kept` when asked for.
void expectReadersAccept(const TempDir& dir, const std::vector<fs::path>& chosen,
                         std::size_t expectedMembers, std::unique_ptr<zip::Plan>* kept = nullptr) {
    zip::PlanFailure failure;
    auto plan = zip::planArchive(chosen, failure);
    ASSERT_TRUE(plan) << failure.error.message() << " " << failure.path;
    ASSERT_EQ(plan->members.size(), expectedMembers);
    const fs::path archive = dir / "out" / plan->archiveName;
    fs::create_directories(archive.parent_path());
    std::error_code error;
    const std::uint64_t bytes = ziptest::readToFile(*plan, archive, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(bytes, plan->size());
    EXPECT_EQ(fs::file_size(archive), plan->size());
    expectReadersAcceptFile(dir, *plan, archive);
    if (kept) {
        *kept = std::move(plan);
    }
}

// Up to `limit` bytes of a file from `offset` on.
std::string fileBytes(const fs::path& path, std::uint64_t offset, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(offset));
    std::string bytes(limit, '\0');
    in.read(bytes.data(), std::streamsize(limit));
    bytes.resize(std::size_t(in.gcount()));
    return bytes;
}

TEST(Readers, acceptATreeWithNamesBeyondAsciiAndEmptyFolders) {
    TempDir dir;
    for (const char* name :
         {"é.txt", "ß/Straße.txt", "Кириллица/файл.txt", "漢字/日本語.txt", "plain/zeros.bin"}) {
        dir.write(fs::path("Ordner") / name, std::string("bytes of ") + name);
    }
    fs::create_directories(dir / "Ordner" / "leer");
    fs::create_directories(dir / "Ordner" / "漢字" / "空");
    // 5 files, and 7 folders with the chosen one.
    expectReadersAccept(dir, {dir / "Ordner"}, 12);
}

TEST(Readers, acceptSeveralChosenItems) {
    TempDir dir;
    dir.write("in/first.txt", "first");
    dir.write("in/second.bin", std::string(70000, '\x7f'));
    dir.write("in/folder/inner.txt", "inner");
    dir.write("in/empty.txt", "");
    expectReadersAccept(dir,
                        {dir / "in" / "first.txt", dir / "in" / "second.bin", dir / "in" / "folder",
                         dir / "in" / "empty.txt"},
                        5);
}

TEST(Readers, acceptSeventyThousandFiles) {
    TempDir dir;
    const fs::path root = dir / "many";
    for (int folder = 0; folder < 70; ++folder) {
        const fs::path sub = root / ("d" + std::to_string(folder));
        fs::create_directories(sub);
        for (int file = 0; file < 1000; ++file) {
            std::ofstream(sub / ("f" + std::to_string(file)), std::ios::binary)
                << folder << '/' << file;
        }
    }
    expectReadersAccept(dir, {root}, 70000 + 70 + 1);
}

TEST(Readers, acceptAMemberOverFourGibibytes) {
    TempDir dir;
    dir.write("big/small.txt", "next to the big one");
    const fs::path big = dir / "big" / "sparse.bin";
    std::ofstream(big, std::ios::binary).put('\0');
    fs::resize_file(big, (std::uint64_t(4) << 30) + 1);
    // After it, a member whose local header lies past 4 GiB.
    dir.write("big/z after.txt", "after the big one");
    std::unique_ptr<zip::Plan> plan;
    expectReadersAccept(dir, {dir / "big"}, 4, &plan);
    ASSERT_TRUE(plan);

    // Read again from 5 bytes before the big member's end: its CRC from all of it
    // before, then its ZIP64 descriptor, a local header and central headers past 4 GiB
    // and the ZIP64 end records, each as the whole read wrote them.
    const fs::path archive = dir / "out" / plan->archiveName;
    const std::string head = fileBytes(archive, 0, 4096);
    const std::string name = "big/sparse.bin";
    const std::size_t named = head.find(name);
    ASSERT_NE(named, std::string::npos);
    const auto extra = std::uint64_t(std::uint8_t(head[named - 2])) |
                       std::uint64_t(std::uint8_t(head[named - 1])) << 8;
    const std::uint64_t from = named + name.size() + extra + plan->members[2].size - 5;
    const std::string tail = fileBytes(archive, from, 4096);
    ASSERT_EQ(from + tail.size(), plan->size());
    zip::ArchiveReader reader(*plan);
    ASSERT_FALSE(reader.seek(from));
    std::error_code error;
    EXPECT_EQ(ziptest::readOn(reader, error), tail) << error.message();
    EXPECT_FALSE(error) << error.message();
    // Every byte after the member's data, by the reader that now knows every CRC.
    for (std::uint64_t at = from + 5; at <= plan->size(); ++at) {
        ASSERT_FALSE(reader.seek(at)) << at;
        ASSERT_EQ(ziptest::readOn(reader, error), tail.substr(at - from)) << at;
    }
}

TEST(Readers, acceptAnArchiveWhoseTailWasReadAgainFromAnOffset) {
    TempDir dir;
    const ziptest::SeekTree tree(dir);
    ASSERT_TRUE(tree.plan);
    const auto plan = std::make_shared<const zip::Plan>(*tree.plan);
    const std::uint64_t offsets[] = {
        tree.header("Baum/a.txt") + 12,
        tree.data(ziptest::kBigName) + 100001,
        tree.descriptor(ziptest::kBigName),
        tree.directory() + 60,
    };
    for (const std::uint64_t offset : offsets) {
        // A fresh source, as an upload that resumes makes: it reads the members before
        // the offset for their CRCs.
        app::ArchiveSource source(plan);
        app::OfferSource& offer = source;
        ASSERT_FALSE(offer.seek(offset)) << offset;
        std::string resumed = tree.whole.substr(0, offset);
        std::error_code error;
        char buffer[4096];
        while (const std::size_t n = offer.read(buffer, sizeof buffer, error)) {
            resumed.append(buffer, n);
        }
        ASSERT_FALSE(error) << offset << ": " << error.message();
        ASSERT_EQ(resumed.size(), tree.whole.size()) << offset;
        fs::create_directories(dir / "out");
        const fs::path archive = dir / "out" / ("resumed at " + std::to_string(offset) + ".zip");
        testsupport::writeFile(archive, resumed);
        expectReadersAcceptFile(dir, *plan, archive);
    }
}

} // namespace
