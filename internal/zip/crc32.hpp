// CRC-32 as ZIP records it (the reflected 0xEDB88320 polynomial), taken piece by piece
// so that a member is checked while it streams past, never read twice.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zip {

// The CRC of `size` more bytes following those that gave `crc` (0 before the first).
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size);

} // namespace zip
