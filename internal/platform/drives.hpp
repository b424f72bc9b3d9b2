// The machine's drives, so that a file dialog can reach every one of them: on Windows
// the root of each drive letter ("C:\", "D:\"), in the system's order (by letter); on
// Linux none, since everything hangs off the one root "/". Drives that hold no medium
// (an empty card reader) and unreachable network drives are listed too: asking each
// whether it is ready can take seconds, and Windows' own dialogs list them as well.
// Empty when the system cannot say.
#pragma once

#include <filesystem>
#include <vector>

namespace platform {

std::vector<std::filesystem::path> drives();

} // namespace platform
