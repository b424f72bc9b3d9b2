// Byte counts as people read them: "1 byte", "512 bytes", "1.5 KiB", "200.0 MiB".
// Below 1024 the count is exact; above, one decimal of the largest binary unit that
// keeps the number below 1024 (up to PiB).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace units {

std::string humanSize(std::uint64_t bytes);

// The range of byte counts whose humanSize() is `text`: exact for "N bytes", the
// rounding interval of one decimal for the units. Empty when `text` is not in that form.
struct SizeRange {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};
std::optional<SizeRange> parseHumanSize(std::string_view text);

// A rate in bytes per second with one decimal: "85.3 MiB/s", "512 bytes/s".
std::string humanRate(double bytesPerSecond);

} // namespace units
