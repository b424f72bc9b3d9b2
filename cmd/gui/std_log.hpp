// The standard log on standard error: each line whole, prefixed by the local
// date and time ("2025/01/02 03:05:00 "), nothing else.
#pragma once

#include <string_view>

namespace gui {

// "<prefix><text> <error>"
void logLine(std::string_view text, std::string_view error);

// "<prefix><text><error>", then the process ends with exit status 1.
[[noreturn]] void logFatal(std::string_view text, std::string_view error);

} // namespace gui
