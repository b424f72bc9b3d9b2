// Finds the font files of the toolkit's typeface: DejaVu Sans through fontconfig on Linux,
// Segoe UI on Windows. An empty path means not found; ImGui's built-in font serves then.
#pragma once

#include <string>

namespace toolkit::detail {

struct FontFiles {
    std::string regular;
    std::string bold;
};

// Looks the files up once and remembers them.
const FontFiles& fontFiles();

} // namespace toolkit::detail
