/*
 * Checks the frame around the digits first, then reads them as a decimal offset.
 */
#include "relay/resume_range.hpp"

namespace relay {

std::optional<std::uint64_t> parseResumeRange(std::string_view value) {
    constexpr std::string_view unit = "bytes=";
    if (value.substr(0, unit.size()) != unit || value.size() < unit.size() + 2 ||
        value.back() != '-')
        return std::nullopt;
    const auto digits = value.substr(unit.size(), value.size() - unit.size() - 1);
    // Nineteen nines are below 2^64, so n cannot overflow; leading zeros count towards the 19.
    if (digits.size() > 19)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    return n;
}

} // namespace relay
