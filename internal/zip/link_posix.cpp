/*
 * Looks at the path itself, not its target; errors give false.
 */
#include "zip/link.hpp"

namespace zip {

bool isLink(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

} // namespace zip
