#include "units/human_size.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace units {

namespace {

constexpr std::array<std::string_view, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};

} // namespace

std::string humanSize(std::uint64_t bytes) {
    if (bytes == 1)
        return "1 byte";
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %.*s", value, static_cast<int>(kUnits[unit].size()),
                  kUnits[unit].data());
    return text;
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
    double scale = 1024.0;
    for (const auto name : kUnits) {
        if (name == unit) {
            const double shown = static_cast<double>(whole) + (tenth - '0') / 10.0;
            const double low = std::max(0.0, (shown - 0.05) * scale);
            const double high = (shown + 0.05) * scale;
            constexpr double kCountLimit = 18446744073709549568.0; // the last double below 2^64
            if (low > kCountLimit)
                return std::nullopt;
            return SizeRange{static_cast<std::uint64_t>(std::floor(low)),
                             high > kCountLimit ? UINT64_MAX
                                                : static_cast<std::uint64_t>(std::ceil(high))};
        }
        scale *= 1024.0;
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
