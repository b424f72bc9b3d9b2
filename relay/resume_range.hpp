// The one Range header a resumed download may send: "bytes=<N>-", a single range
// from byte N to the end. Every other form is refused rather than half understood.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace relay {

// N of "bytes=<N>-" (decimal digits, at most 19); empty for anything else.
std::optional<std::uint64_t> parseResumeRange(std::string_view value);

} // namespace relay
