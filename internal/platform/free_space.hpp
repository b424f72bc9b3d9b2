// The room left on a folder's volume for this user, to refuse a save before it starts
// rather than halfway. Quotas and reserved blocks count as the system reports them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace platform {

// Bytes this user may still write on the volume that holds `folder`; on failure 0 and
// ec set.
std::uint64_t freeSpace(const std::filesystem::path& folder, std::error_code& ec);

} // namespace platform
