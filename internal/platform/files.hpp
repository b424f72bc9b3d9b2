// Files in binary mode, by std::filesystem::path (so wide names on Windows), with errors
// as values. Reads and writes go through the C library's FILE buffers on both platforms.
#pragma once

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

// Flushes the C library's buffer and asks the system to put the bytes on disk.
std::error_code flushToDisk(std::FILE* file);

// Moves from over to, replacing what is there, as one step: a reader of `to` sees the
// old file or the new one, never neither.
std::error_code replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace platform
