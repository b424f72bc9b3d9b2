// A non-interactive text object: colour, size, bold style and horizontal centring.
// Line feeds in the text start new lines.
#pragma once

#include "toolkit/widget.hpp"

#include <optional>

namespace toolkit {

class Text : public Widget {
public:
    Text(std::shared_ptr<detail::Core> core, std::string text);

    std::string text() const;
    void setText(std::string text);

    // Without a colour of its own the text takes the theme's foreground colour.
    std::optional<Colour> colour() const;
    void setColour(Colour colour);

    // Height of the font in device-independent units; the theme's text size by default.
    float size() const;
    void setSize(float size);

    bool bold() const;
    void setBold(bool bold);

    bool centred() const;
    void setCentred(bool centred);

    void accept(detail::WidgetVisitor& visitor) override { visitor.visit(*this); }

private:
    friend class detail::Painter;
    std::string text_;
    std::optional<Colour> colour_;
    float size_;
    bool bold_ = false;
    bool centred_ = false;
};

} // namespace toolkit
