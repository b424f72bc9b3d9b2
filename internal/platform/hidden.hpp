// Whether a folder listing should leave an entry out, by the system's own convention:
// on Linux a name that starts with "."; on Windows the hidden attribute, which also
// covers what the system keeps out of sight in a profile or at a drive's root
// (NTUSER.DAT, "Application Data", "$Recycle.Bin"). Wine marks Linux dot-files hidden.
// An entry whose attributes cannot be read counts as shown.
#pragma once

#include <filesystem>

namespace platform {

bool isHidden(const std::filesystem::path& entry);

} // namespace platform
