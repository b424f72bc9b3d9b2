// The user's own folder, where the file dialogs start: $HOME on Linux, the profile
// folder on Windows. Empty when the system names none.
#pragma once

#include <filesystem>

namespace platform {

std::filesystem::path homeFolder();

} // namespace platform
