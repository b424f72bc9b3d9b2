// The toolkit's one theme: a dark palette and the metrics every widget is laid out with.
// Metrics are device-independent units; the window multiplies them by the monitor's
// content scale.
#pragma once

#include "toolkit/geometry.hpp"

namespace toolkit::theme {

inline constexpr float textSize = 14;      // body text height
inline constexpr float padding = 10;       // between the window's edge and its content
inline constexpr float spacing = 6;        // between rows of a stack and cells of a grid
inline constexpr float innerPaddingX = 10; // inside buttons, entries and drop-downs
inline constexpr float innerPaddingY = 6;
inline constexpr float rounding = 4;
inline constexpr float dialogMinWidth = 280;
inline constexpr float dialogButtonMinWidth = 84;
inline constexpr float progressBarHeight = 6; // the thin bar under a progress text
inline constexpr float progressBarGap = 3;

inline constexpr Colour background{30, 31, 34};
inline constexpr Colour foreground{232, 232, 235};
inline constexpr Colour placeholder{138, 140, 148};
inline constexpr Colour inputBackground{44, 46, 51};
inline constexpr Colour inputBorder{70, 73, 80};
inline constexpr Colour button{60, 63, 70};
inline constexpr Colour primary{36, 112, 230};
inline constexpr Colour dialogBackground{40, 42, 46};
inline constexpr Colour notice{240, 120, 110}; // inline messages in dialogs

// The label colour that reads best on a fill of the given colour.
constexpr Colour contrasting(Colour fill) {
    // Relative luminance with the sRGB weights, without linearising: plenty to pick black
    // or white.
    const int luminance = (2126 * fill.r + 7152 * fill.g + 722 * fill.b) / 10000;
    return luminance > 150 ? Colour::black() : Colour::white();
}

} // namespace toolkit::theme
