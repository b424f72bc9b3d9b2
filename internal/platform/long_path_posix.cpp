#include "platform/long_path.hpp"

namespace platform {

std::filesystem::path longPath(const std::filesystem::path& path) {
    return path; // no length limit below the file system's own
}

} // namespace platform
