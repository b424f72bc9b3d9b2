#include "platform/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

std::error_code lastError() {
    // A failure that left errno at 0 becomes EIO; a code of 0 would read as success.
    return {errno ? errno : EIO, std::generic_category()};
}

} // namespace

File openForReading(const std::filesystem::path& path, std::error_code& ec) {
    errno = 0;
    // "e" sets close-on-exec, so a program started by this process does not inherit the
    // descriptor.
    File file(std::fopen(path.c_str(), "rbe"));
    ec = file ? std::error_code() : lastError();
    return file;
}

File createNew(const std::filesystem::path& path, std::error_code& ec) {
    errno = 0;
    File file(std::fopen(path.c_str(), "wbxe"));
    ec = file ? std::error_code() : lastError();
    return file;
}

bool seekTo(std::FILE* file, std::uint64_t offset) {
    errno = 0;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::error_code flushToDisk(std::FILE* file) {
    errno = 0;
    // The order matters: fsync covers only what fflush has already moved out of the FILE buffer.
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        return lastError();
    }
    return {};
}

std::error_code replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec;
}

std::error_code removeFile(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return ec;
}

bool isFolder(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

std::uint64_t fileSize(const std::filesystem::path& path, std::error_code& ec) {
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

FileStamp fileStamp(const std::filesystem::path& path, std::error_code& ec) {
    const auto size = fileSize(path, ec);
    if (ec)
        return {};
    const auto modified = std::filesystem::last_write_time(path, ec);
    if (ec)
        return {};
    return {size, static_cast<std::int64_t>(modified.time_since_epoch().count())};
}

void copyPermissions(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ignored;
    const auto status = std::filesystem::status(from, ignored);
    if (std::filesystem::is_regular_file(status)) {
        std::filesystem::permissions(to, status.permissions(), ignored);
    }
}

} // namespace platform
