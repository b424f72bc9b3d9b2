/*
 * Builds a folder tree, reads its planned archive into memory and finds records in those bytes.
 * The constructor fills whole and plan, and the lookups need both, so they follow only a
 * construction that succeeded. They build on one another: header() searches, data() steps over the
 * header it found, and descriptor() steps over the data. readOn() and difference() stand apart,
 * for reading and comparing pieces.
 */
#include "seek_tree.hpp"

#include "archive_read.hpp"
#include "platform/utf8_path.hpp"
#include "support/sample_bytes.hpp"

#include <algorithm>
#include <stdexcept>

namespace ziptest {

namespace fs = std::filesystem;

namespace {

// Goes from the highest byte down, so the lowest address ends least significant: 50 4b 03 04 gives
// 0x04034b50. A width above 4 would shift bytes out; at() throws past the end.
std::uint32_t le(const std::string& bytes, std::uint64_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) {
        v = v << 8 | static_cast<unsigned char>(bytes.at(std::size_t(at) + std::size_t(i)));
    }
    return v;
}

} // namespace

SeekTree::SeekTree(const testsupport::TempDir& dir) : root(dir / "Baum") {
    const struct {
        const char* name;
        std::string content;
    } files[] = {
        {"a.txt", "alpha"},  {"c Ünïcödé/日本語.txt", "Grüße, 日本語"},
        {"d empty.txt", ""}, {"m big.bin", testsupport::randomBytes(kBigSize, 30)},
        {"z.txt", "omega"},
    };
    for (const auto& [name, content] : files) {
        dir.write(fs::path("Baum") / platform::pathFromUtf8(name), content);
    }
    // Empty folders have no file whose writing would create them.
    fs::create_directories(root / platform::pathFromUtf8("b leer"));
    fs::create_directories(root / platform::pathFromUtf8("Ω leer"));
    big = root / platform::pathFromUtf8("m big.bin");
    zip::PlanFailure failure;
    plan = zip::planArchive({root}, failure);
    if (plan) {
        std::error_code error;
        whole = readAll(*plan, error);
    }
}

std::uint64_t SeekTree::header(std::string_view name) const {
    // The name also occurs in the central directory, and may start a longer name, so a hit counts
    // only with the signature 30 bytes before it and its exact length 4 bytes before it. Testing
    // at >= 30 first keeps the subtractions from wrapping.
    for (std::size_t at = whole.find(name); at != std::string::npos;
         at = whole.find(name, at + 1)) {
        if (at >= 30 && le(whole, at - 30, 4) == 0x04034b50 &&
            le(whole, at - 4, 2) == name.size()) {
            return at - 30;
        }
    }
    throw std::invalid_argument("no local header for " + std::string(name));
}

std::uint64_t SeekTree::data(std::string_view name) const {
    const std::uint64_t at = header(name);
    // The extra field's length stands at byte 28; a 10-byte name without an extra field puts the
    // data 40 bytes in.
    return at + 30 + name.size() + le(whole, at + 28, 2);
}

std::uint64_t SeekTree::descriptor(std::string_view name) const {
    const auto member = std::find_if(plan->members.begin(), plan->members.end(),
                                     [&](const zip::Member& m) { return m.name == name; });
    // Counts the data as exactly size bytes, so an empty file's descriptor is at its data offset.
    return data(name) + member->size;
}

std::uint64_t SeekTree::directory() const {
    // Holds while the 22-byte end record closes the archive, with no comment after it.
    return le(whole, whole.size() - 22 + 16, 4);
}

std::vector<SeekTree::Place> SeekTree::places() const {
    const std::uint64_t size = whole.size();
    // Not in ascending order: a.txt's data comes before the folder listed ahead of it.
    return {
        {"the start", 0},
        {"inside the first local header", 7},
        {"inside a file's local header", header("Baum/a.txt") + 12},
        {"inside a folder's name in its local header", header("Baum/b leer/") + 33},
        {"at a small file's first data byte", data("Baum/a.txt")},
        {"inside a small file's data", data("Baum/a.txt") + 2},
        {"inside a name beyond ASCII", header("Baum/c Ünïcödé/日本語.txt") + 38},
        {"at an empty file's descriptor", descriptor("Baum/d empty.txt")},
        {"at the big file's first data byte", data(kBigName)},
        {"inside the big file's data, past a read piece", data(kBigName) + 100001},
        {"at the big file's last data byte", descriptor(kBigName) - 1},
        {"at the big file's descriptor", descriptor(kBigName)},
        {"inside the big file's descriptor", descriptor(kBigName) + 9},
        {"at the local header after the big file", header("Baum/z.txt")},
        {"inside the last folder's local header", header("Baum/Ω leer/") + 5},
        {"at the central directory", directory()},
        {"inside the central directory", directory() + 60},
        {"inside the end record", size - 10},
        {"at the last byte", size - 1},
        {"at the end", size},
    };
}

std::string readOn(zip::ArchiveReader& reader, std::error_code& error, std::uint64_t limit) {
    std::string out;
    char buffer[1000];
    while (out.size() < limit) {
        // The minimum is taken in 64 bits, before the cast: a limit of 2500 asks for 1000, 1000,
        // then 500.
        const auto want = std::size_t(std::min<std::uint64_t>(sizeof buffer, limit - out.size()));
        const std::size_t n = reader.read(buffer, want, error);
        if (n == 0) {
            break;
        }
        out.append(buffer, n);
    }
    return out;
}

std::string difference(const std::string& got, const std::string& expected) {
    if (got == expected) {
        return {};
    }
    // Stops at the shorter string's end: "abc" against "abcd" differs at 3 of 3.
    const auto first = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    return "first difference at " + std::to_string(first.first - got.begin()) + " of " +
           std::to_string(got.size()) + " bytes (expected " + std::to_string(expected.size()) + ")";
}

} // namespace ziptest
