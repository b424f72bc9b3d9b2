// The Content-Range header of a 206 answer (RFC 9110, section 14.4), which tells a
// resumed download where the bytes it gets stand in the whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace app {

// "bytes <first>-<last>/<total>", the total "*" when the server does not know it.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0; // inclusive
    std::optional<std::uint64_t> total;
};

// Empty for anything else: another unit, "bytes */<total>" (no range, as a 416
// answer has), a range that ends before it begins or not inside its total, a
// number past 64 bits, or bytes around the value other than optional whitespace.
std::optional<ContentRange> parseContentRange(std::string_view value);

} // namespace app
