#include "platform/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

std::error_code lastError() {
    return {errno ? errno : EIO, std::generic_category()};
}

} // namespace

File openForReading(const std::filesystem::path& path, std::error_code& ec) {
    errno = 0;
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

std::error_code flushToDisk(std::FILE* file) {
    errno = 0;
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

void copyPermissions(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ignored;
    const auto status = std::filesystem::status(from, ignored);
    if (std::filesystem::is_regular_file(status)) {
        std::filesystem::permissions(to, status.permissions(), ignored);
    }
}

} // namespace platform
