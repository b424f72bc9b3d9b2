#include "units/human_size.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace units {

namespace {

constexpr std::array<std::string_view, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};

// Holds any tenths count of a 64-bit byte count, times two and shifted by a unit.
__extension__ using Wide = unsigned __int128;

} // namespace

std::string humanSize(std::uint64_t bytes) {
    if (bytes == 1)
        return "1 byte";
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    std::size_t unit = 0;
    while (unit + 1 < kUnits.size() && (bytes >> (10 * (unit + 2))) != 0)
        ++unit;
    // Tenths of the unit in whole numbers, a tie to the even tenth as printf rounds:
    // a double holds 53 bits, and from 8 PiB on its rounding moved the tenth shown.
    const unsigned shift = 10 * (static_cast<unsigned>(unit) + 1);
    const std::uint64_t mask = (std::uint64_t{1} << shift) - 1;
    const std::uint64_t restTimesTen = (bytes & mask) * 10; // below 2^54
    std::uint64_t tenths = (bytes >> shift) * 10 + (restTimesTen >> shift);
    const std::uint64_t below = restTimesTen & mask, half = mask / 2 + 1;
    if (below > half || (below == half && tenths % 2 == 1))
        ++tenths;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " +
           std::string(kUnits[unit]);
}

std::optional<SizeRange> parseHumanSize(std::string_view text) {
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos || blank == 0)
        return std::nullopt;
    const std::string_view number = text.substr(0, blank);
    const std::string_view unit = text.substr(blank + 1);
    if (unit == "byte" || unit == "bytes") {
        std::uint64_t count = 0;
        const auto [end, error] =
            std::from_chars(number.data(), number.data() + number.size(), count);
        if (error != std::errc() || end != number.data() + number.size())
            return std::nullopt;
        return SizeRange{count, count};
    }
    // "D.D": digits, a point, one digit, as humanSize writes them.
    const auto point = number.find('.');
    if (point == std::string_view::npos || point == 0 || point + 2 != number.size())
        return std::nullopt;
    std::uint64_t whole = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + point, whole);
    const char tenth = number[point + 1];
    if (error != std::errc() || end != number.data() + point || tenth < '0' || tenth > '9')
        return std::nullopt;
    for (std::size_t i = 0; i < kUnits.size(); ++i) {
        if (kUnits[i] != unit)
            continue;
        // The bounds in whole numbers, a half tenth of the unit either side, widened
        // to whole bytes; a double's 53 bits would cut them short from 8 PiB on.
        const unsigned shift = 10 * (static_cast<unsigned>(i) + 1);
        const Wide shown = Wide{whole} * 10 + static_cast<unsigned>(tenth - '0');
        const Wide low = shown == 0 ? 0 : ((2 * shown - 1) << shift) / 20;
        const Wide high = (((2 * shown + 1) << shift) + 19) / 20;
        if (low > UINT64_MAX)
            return std::nullopt;
        return SizeRange{static_cast<std::uint64_t>(low),
                         high > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(high)};
    }
    return std::nullopt;
}

std::string humanRate(double bytesPerSecond) {
    if (!(bytesPerSecond >= 0))
        bytesPerSecond = 0;
    if (bytesPerSecond < 1024.0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f bytes/s", bytesPerSecond);
        return text;
    }
    return humanSize(static_cast<std::uint64_t>(bytesPerSecond)) + "/s";
}

} // namespace units
