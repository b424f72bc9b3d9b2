/*
 * Lists and deletes folders whose paths may be too long for ordinary Windows calls, by passing
 * paths through platform::longPath before each Win32 call. One directory walk serves both the
 * sorted listing and the recursive delete, handing them each entry's bare name without its folder.
 */
#include "platform/long_path.hpp"
#include "platform/utf8_path.hpp"
#include "support/long_folder.hpp"

#include <algorithm>
#include <windows.h>

namespace testsupport {

namespace {

// Each entry of `folder` but "." and "..", by FindFirstFileW on the long form.
template <class Visit> void eachEntry(const std::filesystem::path& folder, Visit visit) {
    const std::wstring pattern = platform::longPath(folder).native() + L"\\*";
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = found.cFileName;
        // Without this test removeTree would follow ".." up into the parent folder.
        if (name != L"." && name != L"..")
            visit(name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

} // namespace

std::vector<std::string> namesInFolder(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    eachEntry(folder, [&](const std::wstring& name, bool) {
        names.push_back(platform::utf8(std::filesystem::path(name)));
    });
    std::sort(names.begin(), names.end());
    return names;
}

void removeTree(const std::filesystem::path& folder) {
    eachEntry(folder, [&](const std::wstring& name, bool isFolder) {
        const auto inside = folder / name;
        if (isFolder)
            removeTree(inside);
        else
            DeleteFileW(platform::longPath(inside).c_str());
    });
    // RemoveDirectoryW takes only an empty folder, so the contents go first; the walk has also
    // closed its search handle by now.
    RemoveDirectoryW(platform::longPath(folder).c_str());
}

} // namespace testsupport
