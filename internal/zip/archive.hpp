// Several files, or a folder's tree, offered as one ZIP archive that is made while
// it is read: stored (not compressed), so that its exact size is known before the
// first byte goes out and memory stays flat whatever the tree's size; ZIP64 where
// sizes or counts need it; UTF-8 names; relative paths only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace zip {

// One member of the archive.
struct Member {
    std::filesystem::path source; // the file on disk; empty for a folder entry
    std::string name;             // relative, '/'-separated, UTF-8; a folder's ends in '/'
    std::uint64_t size = 0;       // 0 for a folder
    std::uint16_t dosTime = 0;    // the modification time as ZIP keeps it (local time)
    std::uint16_t dosDate = 0;
    // The modification time in full, as platform::fileStamp gives it: with the size, what
    // tells a file that changed since the plan when part of it must be read again.
    std::int64_t modified = 0;
};

// What an archive will hold, decided before the offer: every file checked readable,
// every size taken, so that size() is exact.
struct Plan {
    std::string archiveName; // "<folder>.zip", or "<first name> and <n> more.zip"
    std::vector<Member> members;
    std::uint64_t size() const; // the archive's exact length in bytes
};

// Why a plan could not be made: the error and the path it concerns (the file that
// cannot be read, the folder that cannot be listed).
struct PlanFailure {
    std::error_code error;
    std::filesystem::path path;
};

// A folder (its tree, under the folder's own name), or several files and folders
// chosen together. Symbolic links are never followed out of the chosen items:
// a link is left out (ZIP has no portable form for it). Fails, naming the path, on
// the first member that cannot be opened for reading or listed.
std::unique_ptr<Plan> planArchive(const std::vector<std::filesystem::path>& chosen,
                                  PlanFailure& failure);

// Reads a planned archive from its first byte, as a file would be read, or from any
// offset after seek(). A member whose size differs from its plan when it is read fails
// the read (the archive would no longer be the size that was offered).
class ArchiveReader {
public:
    explicit ArchiveReader(const Plan& plan);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // Up to `size` bytes into `out`; 0 at the end. On failure 0 with `error` set: the
    // system's error, or zip::Error (zip/error.hpp) for a member whose size changed.
    std::size_t read(char* out, std::size_t size, std::error_code& error);

    // The next read() gives the archive's bytes from `offset` on, byte for byte what a
    // reader from the start would give there; `offset` may be anywhere up to size()
    // (there the next read gives 0), backwards or forwards of where this reader is.
    // The descriptors and the central directory carry every member's CRC-32, so the
    // CRCs of the members before `offset` are needed: those this reader has read whole
    // before (an earlier attempt of the same upload) are kept and not read again; a
    // member whose bytes straddle `offset` is read again up to it; members this reader
    // has not reached yet are read whole for their CRC. The last is rare for a reader
    // kept across the attempts of one upload, since a resumed upload never starts
    // beyond what it gave out before; a fresh reader reads every member before `offset`.
    // A member read again must be what the plan saw, its size and modification time
    // unchanged, or the bytes before `offset` (sent already) and those after would not
    // make one archive: zip::Error::changed. Past size(): zip::Error::beyond_end, and
    // the reader stays where it was. Any other failure leaves every read failing with
    // it until a seek succeeds.
    std::error_code seek(std::uint64_t offset);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace zip
