// A folder whose archive has a member of every kind a seek can land in (files before
// and after one large enough to straddle any read, an empty file, empty folders,
// names beyond ASCII), its whole archive read from the start, and the places in that
// archive found from its own bytes (signatures and length fields), not from the
// layout code that made them.
#pragma once

#include "support/temp_dir.hpp"
#include "zip/archive.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ziptest {

struct SeekTree {
    // Writes the tree under `dir`/"Baum" and plans and reads its archive; `plan` is
    // empty and `whole` short of the plan's size when that failed.
    explicit SeekTree(const testsupport::TempDir& dir);

    std::filesystem::path root;
    std::filesystem::path big; // the member that straddles the offsets inside it
    std::unique_ptr<zip::Plan> plan;
    std::string whole;

    // Where the member of that name has its local header, its first data byte and its
    // data descriptor; where the central directory starts.
    std::uint64_t header(std::string_view name) const;
    std::uint64_t data(std::string_view name) const;
    std::uint64_t descriptor(std::string_view name) const;
    std::uint64_t directory() const;

    struct Place {
        std::string where;
        std::uint64_t offset;
    };
    // Every kind of place, from 0 to the archive's end.
    std::vector<Place> places() const;
};

constexpr std::string_view kBigName = "Baum/m big.bin";
constexpr std::uint64_t kBigSize = 300000;

// Up to `limit` bytes from where the reader is (all that is left by default), in
// reads of an odd size so that records and members straddle them.
std::string readOn(zip::ArchiveReader& reader, std::error_code& error,
                   std::uint64_t limit = UINT64_MAX);

// "" when equal; else where the two first differ, and their lengths.
std::string difference(const std::string& got, const std::string& expected);

} // namespace ziptest
