#include "platform/long_path.hpp"
#include "zip/link.hpp"

#include <windows.h>

namespace zip {

bool isLink(const std::filesystem::path& path) {
    WIN32_FIND_DATAW data{};
    HANDLE found = FindFirstFileW(platform::longPath(path).c_str(), &data);
    if (found == INVALID_HANDLE_VALUE) {
        return false; // the caller's own look at the path reports why
    }
    FindClose(found);
    // With the reparse-point attribute, dwReserved0 holds the reparse tag.
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
            data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

} // namespace zip
