// Sizes, rectangles and colours of the toolkit. Lengths are device-independent units: one
// unit is one pixel on a monitor whose content scale is 1.
#pragma once

#include <cstdint>

namespace toolkit {

struct Size {
    float width = 0;
    float height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Where something was last drawn, relative to the window's content area.
struct Rect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// An sRGB colour with alpha, 0-255 per channel.
struct Colour {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;

    static constexpr Colour white() { return {255, 255, 255, 255}; }
    static constexpr Colour black() { return {0, 0, 0, 255}; }
    friend bool operator==(const Colour&, const Colour&) = default;
};

} // namespace toolkit
