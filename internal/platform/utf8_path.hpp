// Paths as UTF-8 text. The program keeps every path it shows, types or sends as UTF-8;
// these convert at the file system's edge. On Windows the native form is UTF-16, so
// std::filesystem::path(std::string) and path::string() would go through the ANSI code
// page and lose every character outside it; the char8_t forms convert exactly. On Linux
// both directions copy the bytes unchanged, also for names that are not valid UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

std::filesystem::path pathFromUtf8(std::string_view text);

// The path in UTF-8 with the platform's own separators.
std::string utf8(const std::filesystem::path& path);

// The path in UTF-8 with "/" as the separator.
std::string genericUtf8(const std::filesystem::path& path);

} // namespace platform
