#include "platform/free_space.hpp"

namespace platform {

std::uint64_t freeSpace(const std::filesystem::path& folder, std::error_code& ec) {
    const auto space = std::filesystem::space(folder, ec); // statvfs: f_bavail, not f_bfree
    return ec ? 0 : space.available;
}

} // namespace platform
