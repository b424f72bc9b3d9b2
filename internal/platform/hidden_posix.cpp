/*
 * Judges by the last path component alone, without touching the disk: "/a/.b/c" counts as shown.
 */
#include "platform/hidden.hpp"

namespace platform {

bool isHidden(const std::filesystem::path& entry) {
    return entry.filename().native().starts_with('.');
}

} // namespace platform
