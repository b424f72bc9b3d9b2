// The form of a path that the system's file calls take at any length. On Windows that is
// the extended form ("\\?\C:\...", "\\?\UNC\server\share\..."), which lifts the limit of
// 260 characters whether or not the program's manifest declares itself long-path aware.
// That form turns the system's own clean-up off, so this does it: "/" becomes "\",
// repeated separators fold, "." and ".." are resolved (never above the drive's root or
// the share). Relative paths, drive-relative ones ("C:x"), paths rooted on the current
// drive ("\x") and ones already in a "\\?\" or "\\.\" form are returned as they are.
// Limits: trailing dots and blanks of a component, which the system would drop, are
// kept. On POSIX systems every path is returned unchanged.
#pragma once

#include <filesystem>

namespace platform {

std::filesystem::path longPath(const std::filesystem::path& path);

} // namespace platform
