/*
 * Returns an empty list without asking the system, so it cannot fail.
 */
#include "platform/drives.hpp"

namespace platform {

std::vector<std::filesystem::path> drives() {
    return {};
}

} // namespace platform
