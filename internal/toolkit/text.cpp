/*
 * Holds a text and its style, each property read through read() and replaced through change(). The
 * size starts at the theme's value, while the colour starts empty.
 */
#include "toolkit/text.hpp"

#include "toolkit/theme.hpp"

namespace toolkit {

Text::Text(std::shared_ptr<detail::Core> core, std::string text)
    : Widget(std::move(core)), text_(std::move(text)), size_(theme::textSize) {}

std::string Text::text() const {
    return read([&] { return text_; });
}

void Text::setText(std::string text) {
    change([&] { text_ = std::move(text); });
}

// Empty until setColour() is called; the value is the text's own colour, not the theme's one in
// use.
std::optional<Colour> Text::colour() const {
    return read([&] { return colour_; });
}

void Text::setColour(Colour colour) {
    change([&] { colour_ = colour; });
}

float Text::size() const {
    return read([&] { return size_; });
}

void Text::setSize(float size) {
    // Keeps the size at 1 or more: 0.5 and negative values become 1, and so does NaN, as its
    // comparison is false.
    change([&] { size_ = size > 1 ? size : 1; });
}

bool Text::bold() const {
    return read([&] { return bold_; });
}

void Text::setBold(bool bold) {
    change([&] { bold_ = bold; });
}

bool Text::centred() const {
    return read([&] { return centred_; });
}

void Text::setCentred(bool centred) {
    change([&] { centred_ = centred; });
}

} // namespace toolkit
