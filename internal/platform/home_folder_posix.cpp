/*
 * Reads the environment on each call; an unset and an empty HOME both give an empty path.
 */
#include "platform/home_folder.hpp"

#include <cstdlib>

namespace platform {

std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::filesystem::path(home) : std::filesystem::path();
}

} // namespace platform
