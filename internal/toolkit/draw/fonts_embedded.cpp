#include "toolkit/draw/font_resources.h"
#include "toolkit/draw/fonts.hpp"

#include <windows.h>

namespace toolkit::detail {

namespace {

// A resource of the program's own image: mapped with the image, never freed.
std::span<const std::byte> resource(int id) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10)); // RT_RCDATA
    if (!found) {
        return {};
    }
    HGLOBAL loaded = LoadResource(self, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes) {
        return {};
    }
    return {static_cast<const std::byte*>(bytes), SizeofResource(self, found)};
}

} // namespace

const FontData& fontData() {
    static const FontData data{resource(FERROVANE_FONT_REGULAR), resource(FERROVANE_FONT_BOLD)};
    return data;
}

} // namespace toolkit::detail
