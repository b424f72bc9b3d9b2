// Small drawing helpers shared by the painter's files: theme colours as ImGui colours,
// colour mixing, key presses, and splitting text into lines.
#pragma once

#include "toolkit/dialog.hpp"
#include "toolkit/geometry.hpp"

#include <cmath>
#include <cstdint>
#include <imgui.h>
#include <string>
#include <string_view>
#include <vector>

namespace toolkit::detail::draw {

inline ImU32 packed(Colour c) {
    return IM_COL32(c.r, c.g, c.b, c.a);
}

inline ImVec4 vec(Colour c, float alpha = 1) {
    return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f * alpha};
}

inline Colour mix(Colour a, Colour b, float t) {
    auto channel = [t](std::uint8_t x, std::uint8_t y) {
        return static_cast<std::uint8_t>(std::lround(x + (y - x) * t));
    };
    return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b), a.a};
}

inline Colour lighter(Colour c) {
    return mix(c, Colour::white(), 0.14f);
}
inline Colour darker(Colour c) {
    return mix(c, Colour::black(), 0.18f);
}

inline bool keyPressed(ImGuiKey key) {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false);
}

inline bool enterPressed() {
    return keyPressed(ImGuiKey_Enter) || keyPressed(ImGuiKey_KeyPadEnter);
}

// Latin, general punctuation (dashes, quotes, bullet, ellipsis) and arrows.
inline const ImWchar* glyphRanges() {
    static const ImWchar ranges[] = {0x0020, 0x017F, 0x2010, 0x2027, 0x2190, 0x2193, 0};
    return ranges;
}

inline std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto feed = text.find('\n');
        out.push_back(text.substr(0, feed));
        if (feed == std::string_view::npos) {
            return out;
        }
        text.remove_prefix(feed + 1);
    }
}

inline std::string dialogPopupId(const Dialog& dialog) {
    // "###" keeps the title out of the id, so two dialogs with one title stay apart.
    return dialog.title() + "###dialog" + std::to_string(reinterpret_cast<std::uintptr_t>(&dialog));
}

} // namespace toolkit::detail::draw
