// A file's modification time in the two 16-bit fields ZIP keeps (local time, two-second
// steps, 1980 to 2107).
#pragma once

#include <cstdint>
#include <filesystem>

namespace zip {

struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};

// A moment outside the years ZIP can write is clamped to the nearest it can.
DosTime dosTime(std::filesystem::file_time_type moment);

} // namespace zip
