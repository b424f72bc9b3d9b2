/*
 * Reads the entry's attributes from the file system on each call.
 */
#include "platform/hidden.hpp"

#include <windows.h>

namespace platform {

bool isHidden(const std::filesystem::path& entry) {
    const DWORD attributes = GetFileAttributesW(entry.c_str());
    // The failure value has all bits set, the hidden bit too, so it is ruled out first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

} // namespace platform
