// Files in binary mode, by std::filesystem::path (so wide names on Windows), with errors
// as values. Reads and writes go through the C library's FILE buffers on both platforms.
// On Windows every call takes paths of any length (platform/long_path.hpp), and the steps
// of a save (creating, replacing, removing) wait out another program that holds the file
// for a moment, as virus scanners, the search indexer and sync clients do with a file
// just written: a sharing violation, lock violation or access denial is retried with a
// growing pause (10 ms up to 200 ms) for about 3 s before it is reported. On Linux
// nothing holds a file that way and every call answers at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace platform {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// An existing file for reading.
File openForReading(const std::filesystem::path& path, std::error_code& ec);

// A new file for writing; fails with errc::file_exists rather than reuse one that
// somebody else made.
File createNew(const std::filesystem::path& path, std::error_code& ec);

// Moves a file opened here to byte `offset` (64-bit on both platforms); false with
// errno set on failure.
bool seekTo(std::FILE* file, std::uint64_t offset);

// Flushes the C library's buffer and asks the system to put the bytes on disk.
std::error_code flushToDisk(std::FILE* file);

// Moves from over to, replacing what is there, as one step: a reader of `to` sees the
// old file or the new one, never neither.
std::error_code replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; one that is not there is no error.
std::error_code removeFile(const std::filesystem::path& path);

// Whether the path names a folder (false when it names nothing or cannot be read).
bool isFolder(const std::filesystem::path& path);

// The size of a file; a folder is refused with errc::is_a_directory.
std::uint64_t fileSize(const std::filesystem::path& path, std::error_code& ec);

// What tells whether a file changed since it was offered: its size and its last
// modification time (in the file system's own units).
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp fileStamp(const std::filesystem::path& path, std::error_code& ec);

// Gives `to` the permission bits of `from` when that is a file, so that a replacement
// keeps them. Windows keeps its permissions in the folder's inherited access lists: a
// no-op there.
void copyPermissions(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace platform
