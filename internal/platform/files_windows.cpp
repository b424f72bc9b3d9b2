/*
 * Opens, flushes and moves files with errors from two sources: the C runtime reports through errno
 * in the generic category, MoveFileExW through GetLastError() in the system category. Each source
 * has its own helper, because the same number means different things in the two categories.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace platform {

namespace {

std::error_code lastErrno() {
    return {errno ? errno : EIO, std::generic_category()};
}

std::error_code lastWindowsError() {
    // Read before anything else, since a further Windows call could overwrite it.
    const DWORD error = GetLastError();
    // An error value of 0 would read as success, so a general failure stands in for it.
    return {static_cast<int>(error ? error : ERROR_GEN_FAILURE), std::system_category()};
}

} // namespace

File openForReading(const std::filesystem::path& path, std::error_code& ec) {
    errno = 0;
    // "N": not inherited by child processes.
    File file(_wfopen(path.c_str(), L"rbN"));
    ec = file ? std::error_code() : lastErrno();
    return file;
}

File createNew(const std::filesystem::path& path, std::error_code& ec) {
    errno = 0;
    // msvcrt's fopen knows no "x"; _O_EXCL does the same.
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        ec = lastErrno();
        return nullptr;
    }
    // On success the FILE owns fd, and fclose closes both.
    File file(_fdopen(fd, "wb"));
    if (!file) {
        ec = lastErrno();
        // No FILE took fd over, so it is closed here; ec is filled first because _close can change
        // errno.
        _close(fd);
        return nullptr;
    }
    ec.clear();
    return file;
}

std::error_code flushToDisk(std::FILE* file) {
    errno = 0;
    // _commit writes out only what fflush has already handed to the system.
    if (std::fflush(file) != 0 || _commit(_fileno(file)) != 0) {
        return lastErrno();
    }
    return {};
}

std::error_code replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Write-through: the call returns only once the move itself is on disk.
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return lastWindowsError();
    }
    return {};
}

} // namespace platform
