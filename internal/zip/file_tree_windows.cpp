/*
 * Asks Windows for an item's kind and write time, and for a folder's entries. Both calls pass the
 * path through its long form and report failure in `ec`, with system codes mapped to portable
 * conditions where callers need them. On success `ec` is cleared, so an old error does not linger.
 */
#include "platform/long_path.hpp"
#include "zip/file_tree.hpp"

#include <chrono>
#include <windows.h>

namespace zip {

namespace fs = std::filesystem;

namespace {

// The codes a missing or forbidden item gives, as the portable conditions the callers
// compare with; the rest keep the system's own.
std::error_code windowsError(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
        return std::make_error_code(std::errc::permission_denied);
    default:
        // Zero would read as success in an error_code, so a failure without a code becomes a
        // general one.
        return {static_cast<int>(error ? error : ERROR_GEN_FAILURE), std::system_category()};
    }
}

// FILETIME counts 100 ns steps from 1601; the system clock's epoch is 1970.
fs::file_time_type fileTime(const FILETIME& time) {
    using Ticks = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;
    const Ticks since1601{static_cast<long long>(
        (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime)};
    // 134,774 days of 86,400 seconds lie between the two epochs.
    constexpr std::chrono::seconds from1601To1970{11'644'473'600LL};
    const std::chrono::system_clock::time_point moment{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since1601 -
                                                                        from1601To1970)};
    return std::chrono::file_clock::from_sys(moment);
}

// "Folder\" is the folder "Folder": the long form takes no separator at its end.
std::wstring longForm(const fs::path& path) {
    // A bare root such as "C:\" has no relative path, so it keeps its separator.
    const bool separatorAtEnd = !path.has_filename() && path.has_relative_path();
    return platform::longPath(separatorAtEnd ? path.parent_path() : path).native();
}

} // namespace

TreeItem treeItem(const fs::path& path, std::error_code& ec) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(longForm(path).c_str(), GetFileExInfoStandard, &data)) {
        ec = windowsError(GetLastError());
        return {};
    }
    ec.clear();
    TreeItem item;
    item.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ItemKind::folder
                : (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)  ? ItemKind::other
                                                                   : ItemKind::file;
    item.written = fileTime(data.ftLastWriteTime);
    return item;
}

std::vector<fs::path> folderEntries(const fs::path& folder, std::error_code& ec) {
    std::vector<fs::path> entries;
    const std::wstring pattern = longForm(folder) + L"\\*";
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        ec = windowsError(GetLastError());
        return entries;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            // Joined to the folder as the caller gave it, not to the long form used for the
            // search.
            entries.push_back(folder / name);
        }
    } while (FindNextFileW(search, &found));
    // Read before FindClose, which may overwrite it. The loop also ends on a real failure, and
    // only this code tells that from the end of the list; the entries found until then are still
    // returned.
    const DWORD ended = GetLastError();
    FindClose(search);
    if (ended != ERROR_NO_MORE_FILES) {
        ec = windowsError(ended);
    } else {
        ec.clear();
    }
    return entries;
}

} // namespace zip
