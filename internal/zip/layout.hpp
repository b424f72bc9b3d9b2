// The records around the members' bytes: local headers, data descriptors, central
// headers and the end records, each with a size known before it is made, so that the
// archive's length is known before its first byte. A member is ZIP64 when its size
// does not fit 32 bits; the central directory's own records when a count, size or
// offset does not fit theirs.
#pragma once

#include "zip/archive.hpp"

#include <cstdint>
#include <string>

namespace zip {

bool isFolder(const Member& member);

std::uint64_t localHeaderSize(const Member& member);
std::string localHeader(const Member& member);

// A folder has none: its sizes and CRC are in its local header already.
std::uint64_t descriptorSize(const Member& member);
std::string descriptor(const Member& member, std::uint32_t crc);

std::uint64_t centralHeaderSize(const Member& member, std::uint64_t offset);
std::string centralHeader(const Member& member, std::uint64_t offset, std::uint32_t crc);

std::uint64_t endRecordsSize(std::uint64_t count, std::uint64_t directoryOffset,
                             std::uint64_t directorySize);
std::string endRecords(std::uint64_t count, std::uint64_t directoryOffset,
                       std::uint64_t directorySize);

} // namespace zip
