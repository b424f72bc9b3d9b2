#include "platform/files.hpp"
#include "platform/long_path.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform {

namespace {

using namespace std::chrono_literals;

std::error_code lastErrno() {
    return {errno ? errno : EIO, std::generic_category()};
}

std::error_code windowsError(DWORD error) {
    return {static_cast<int>(error ? error : ERROR_GEN_FAILURE), std::system_category()};
}

// What another program's open handle causes: a scanner or indexer reading the new file,
// or a sync client uploading the old one. Access denied is among them because a file
// still open elsewhere with a delete pending, or a rename onto a file held open, reports
// that rather than a sharing violation.
bool heldByAnotherProgram(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

// Runs `step` (which returns 0 or a Windows error code) until it succeeds, fails for
// another reason or about 3 s have gone by; its last answer.
template <class Step> DWORD untilReleased(Step step) {
    constexpr auto kPatience = 3s;
    constexpr auto kLongestPause = 200ms;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::chrono::milliseconds pause = 10ms;
    for (;;) {
        const DWORD error = step();
        if (!heldByAnotherProgram(error)) {
            return error;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return error;
        }
        Sleep(static_cast<DWORD>(std::min(pause, left).count()));
        pause = std::min(pause * 2, kLongestPause);
    }
}

// A C library stream over a handle that CreateFileW opened, so that its errors keep
// their Windows codes; the handle is closed on failure.
File streamOver(HANDLE handle, int flags, const char* mode, std::error_code& ec) {
    errno = 0;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd < 0) {
        ec = lastErrno();
        CloseHandle(handle);
        return nullptr;
    }
    File file(_fdopen(fd, mode));
    if (!file) {
        ec = lastErrno();
        _close(fd); // closes the handle too
        return nullptr;
    }
    ec.clear();
    return file;
}

bool attributes(const std::filesystem::path& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
    return GetFileAttributesExW(longPath(path).c_str(), GetFileExInfoStandard, &data);
}

} // namespace

File openForReading(const std::filesystem::path& path, std::error_code& ec) {
    // The handle is not inherited by child processes (no SECURITY_ATTRIBUTES).
    const HANDLE handle =
        CreateFileW(longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ec = windowsError(GetLastError());
        return nullptr;
    }
    return streamOver(handle, _O_RDONLY | _O_BINARY, "rb", ec);
}

File createNew(const std::filesystem::path& path, std::error_code& ec) {
    const auto name = longPath(path);
    HANDLE handle = INVALID_HANDLE_VALUE;
    const DWORD error = untilReleased([&]() -> DWORD {
        handle = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        return handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    });
    if (error) {
        ec = windowsError(error);
        return nullptr;
    }
    return streamOver(handle, _O_WRONLY | _O_BINARY, "wb", ec);
}

bool seekTo(std::FILE* file, std::uint64_t offset) {
    errno = 0;
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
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
    const auto source = longPath(from);
    const auto target = longPath(to);
    // Write-through: the call returns only once the move itself is on disk.
    const DWORD error = untilReleased([&]() -> DWORD {
        return MoveFileExW(source.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : GetLastError();
    });
    return error ? windowsError(error) : std::error_code();
}

std::error_code removeFile(const std::filesystem::path& path) {
    const auto name = longPath(path);
    const DWORD error = untilReleased([&]() -> DWORD {
        if (DeleteFileW(name.c_str()))
            return 0;
        const DWORD why = GetLastError();
        return why == ERROR_FILE_NOT_FOUND ? 0 : why;
    });
    return error ? windowsError(error) : std::error_code();
}

bool isFolder(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return attributes(path, data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::uint64_t fileSize(const std::filesystem::path& path, std::error_code& ec) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!attributes(path, data)) {
        ec = windowsError(GetLastError());
        return 0;
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ec = std::make_error_code(std::errc::is_a_directory);
        return 0;
    }
    ec.clear();
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

FileStamp fileStamp(const std::filesystem::path& path, std::error_code& ec) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!attributes(path, data)) {
        ec = windowsError(GetLastError());
        return {};
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ec = std::make_error_code(std::errc::is_a_directory);
        return {};
    }
    ec.clear();
    const std::uint64_t written = (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                  data.ftLastWriteTime.dwLowDateTime;
    return {(std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow,
            static_cast<std::int64_t>(written)};
}

void copyPermissions(const std::filesystem::path&, const std::filesystem::path&) {}

} // namespace platform
