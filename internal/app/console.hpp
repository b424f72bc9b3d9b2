// Console lines: one whole line on standard output, flushed at once, never torn
// by another thread's line.
#pragma once

#include <string_view>

namespace app {

void consoleLine(std::string_view text);

// A text followed by one blank and a value, so a text that ends in a blank is
// followed by two: "Error: opening file failed: " + " " + error.
void consoleLine(std::string_view text, std::string_view value);

} // namespace app
