// The user's folder for downloaded files, where the save dialog first proposes to save.
// Windows: the known folder Downloads (the user may have moved it). Linux: XDG_DOWNLOAD_DIR
// from $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config/user-dirs.dirs), the file that
// xdg-user-dirs writes with names in the user's language; when that names no folder that
// exists, ~/Downloads. Empty unless the folder exists: the caller then starts elsewhere
// rather than in a folder it cannot list.
#pragma once

#include <filesystem>

namespace platform {

std::filesystem::path downloadsFolder();

} // namespace platform
