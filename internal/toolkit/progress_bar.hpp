// A line of text with an optional bar under it, for a task that takes a while.
// Hidden, it takes no room at all, not even the spacing a stack puts before it,
// so it can sit below other rows and appear only while there is something to show.
#pragma once

#include "toolkit/widget.hpp"

#include <optional>
#include <string>

namespace toolkit {

class ProgressBar : public Widget {
public:
    explicit ProgressBar(std::shared_ptr<detail::Core> core);

    // The text alone (fraction empty) or the text over a bar filled to `fraction` (0 to 1).
    void show(std::string text, std::optional<float> fraction);
    void hide();

    bool visible() const;
    std::string text() const;
    std::optional<float> fraction() const;

    void accept(detail::WidgetVisitor& visitor) override { visitor.visit(*this); }

private:
    friend class detail::Painter;
    bool visible_ = false;
    std::string text_;
    std::optional<float> fraction_;
};

} // namespace toolkit
