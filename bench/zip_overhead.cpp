// What the ZIP costs on a folder of many small files against one file of the same total
// size: the archive's bytes beyond the content (headers, descriptors, central
// directory), the time to plan it (listing, opening every file once) and the rate at
// which it is read out. Files are in the page cache after the first round: this is the
// archive's own cost, not the disk's.
#include "zip/archive.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The sizes and the member count come from the last round, the two timings are medians over all
// rounds.
struct Figures {
    std::uint64_t content = 0;
    std::uint64_t archive = 0;
    std::size_t members = 0;
    double planMs = 0;
    double readMiBs = 0;
};

// Needs at least one value. An even count gives the upper of the middle two: with 4 values, index
// 2, the third smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Plans and reads the archive of `chosen` afresh in each round. The first failure is printed and
// ends the run with false; `figures` then lacks its medians and is not to be used.
bool measure(const fs::path& chosen, int rounds, Figures& figures) {
    std::vector<double> plans;
    std::vector<double> rates;
    std::vector<char> buffer(256 * 1024);
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        zip::PlanFailure failure;
        const auto plan = zip::planArchive({chosen}, failure);
        const auto planned = Clock::now();
        if (!plan) {
            std::fprintf(stderr, "plan failed: %s: %s\n", failure.path.string().c_str(),
                         failure.error.message().c_str());
            return false;
        }
        zip::ArchiveReader reader(*plan);
        std::uint64_t bytes = 0;
        std::error_code error;
        // A return of 0 ends the loop at the end of the archive and on an error alike, hence the
        // test of `error` after it.
        while (const std::size_t n = reader.read(buffer.data(), buffer.size(), error)) {
            bytes += n;
        }
        const auto read = Clock::now();
        // The bytes read must match the planned size exactly, or the overhead would be worked out
        // from a wrong total.
        if (error || bytes != plan->size()) {
            std::fprintf(stderr, "read failed: %s\n", error.message().c_str());
            return false;
        }
        plans.push_back(std::chrono::duration<double, std::milli>(planned - start).count());
        // Planning is left out of the rate: 64 MiB read in 0.5 s gives 128 MiB/s.
        rates.push_back(double(bytes) / (1024.0 * 1024.0) /
                        std::chrono::duration<double>(read - planned).count());
        figures.archive = bytes;
        figures.members = plan->members.size();
        // Reset in each round, as the sum would otherwise grow with the rounds: five of them would
        // report five times the content.
        figures.content = 0;
        for (const auto& member : plan->members) {
            figures.content += member.size;
        }
    }
    figures.planMs = median(plans);
    figures.readMiBs = median(rates);
    return true;
}

void print(const char* what, const Figures& f) {
    // Bytes that are not file content: an archive of 1,002,500 B over 1,000,000 B of content shows
    // 2,500 and 0.250 %. The column widths below match the heading that main prints.
    const double overhead = double(f.archive - f.content);
    std::printf("%-22s %8zu %12llu %12llu %10.0f %8.3f %10.1f %10.0f\n", what, f.members,
                static_cast<unsigned long long>(f.content),
                static_cast<unsigned long long>(f.archive), overhead,
                100.0 * overhead / double(f.content), f.planMs, f.readMiBs);
}

} // namespace

int main(int argc, char** argv) {
    // Optional arguments: the number of small files, then the rounds. std::stoi throws on text
    // that is not a number.
    const int files = argc > 1 ? std::stoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    // The process ID keeps runs at the same time out of each other's files.
    const fs::path root =
        fs::temp_directory_path() / ("zip_overhead-" + std::to_string(::getpid()));
    const fs::path folder = root / "small files";
    const fs::path single = root / "one file.bin";

    // Sizes from 100 B to 8 KiB, the same every run; names as a project's tree has them.
    std::mt19937 random(30);
    std::uniform_int_distribution<int> sizes(100, 8192);
    std::uniform_int_distribution<int> bytes(0, 255);
    std::string content;
    std::uint64_t total = 0;
    for (int i = 0; i < files; ++i) {
        // A hundred files to a folder: file 250 goes into "dir 2", which was created when i was
        // 200.
        const fs::path dir = folder / ("dir " + std::to_string(i / 100));
        if (i % 100 == 0) {
            fs::create_directories(dir);
        }
        content.resize(std::size_t(sizes(random)));
        for (char& c : content) {
            c = char(bytes(random));
        }
        // The temporary stream closes at the end of the statement, so the file is complete before
        // anything reads it.
        std::ofstream(dir / ("file " + std::to_string(i) + ".txt"), std::ios::binary) << content;
        total += content.size();
    }
    {
        std::ofstream out(single, std::ios::binary);
        std::string block(1 << 16, 'x');
        for (std::uint64_t left = total; left > 0;) {
            // The last block is cut to what is left: 150,000 B is written as 65,536, 65,536 and
            // 18,928. The enclosing braces close the file before it is measured.
            const auto n = std::size_t(std::min<std::uint64_t>(left, block.size()));
            out.write(block.data(), std::streamsize(n));
            left -= n;
        }
    }

    Figures many;
    Figures one;
    // A failure on the folder skips the single file. Either way the tree is removed before `ok` is
    // looked at, and an error in removing it does not change the outcome.
    const bool ok = measure(folder, rounds, many) && measure(single, rounds, one);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    if (!ok) {
        return 1;
    }
    std::printf("%d small files against one file of the same size, median of %d rounds\n", files,
                rounds);
    std::printf("%-22s %8s %12s %12s %10s %8s %10s %10s\n", "archive of", "members", "content B",
                "archive B", "overhead B", "%", "plan ms", "read MiB/s");
    print("the folder", many);
    print("the one file", one);
    // Divided by the number of files, not by the plan's member count: 1,300,000 B over 10,000
    // files gives 130.0.
    std::printf("overhead per file: %.1f B\n", double(many.archive - many.content) / double(files));
    return 0;
}
