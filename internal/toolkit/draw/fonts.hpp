// The toolkit's typeface, DejaVu Sans regular and bold, as TrueType data in memory:
// found through fontconfig and read once on Linux; built into the program on Windows, so
// every machine shows the same look. Empty data means not found; ImGui's built-in font
// serves then.
#pragma once

#include <cstddef>
#include <span>

namespace toolkit::detail {

struct FontData {
    std::span<const std::byte> regular;
    std::span<const std::byte> bold;
};

// Looks the fonts up once; the data lives until the process ends.
const FontData& fontData();

} // namespace toolkit::detail
