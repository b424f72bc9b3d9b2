/*
 * Moves text between char and char8_t strings, since the char8_t type is what tells
 * std::filesystem that the bytes are UTF-8.
 */
#include "platform/utf8_path.hpp"

namespace platform {

namespace {

std::string bytes(const std::u8string& text) {
    // Copies by length, so the bytes are taken over one for one, an embedded NUL included.
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

} // namespace

std::filesystem::path pathFromUtf8(std::string_view text) {
    // The view need not end in a NUL, as its size bounds the copy.
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8(const std::filesystem::path& path) {
    return bytes(path.u8string());
}

std::string genericUtf8(const std::filesystem::path& path) {
    return bytes(path.generic_u8string());
}

} // namespace platform
