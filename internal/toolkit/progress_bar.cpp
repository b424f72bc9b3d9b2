/*
 * Keeps the visibility, text and fraction of a progress display, replacing all three in one
 * change() so that a reader gets no mix of old and new.
 */
#include "toolkit/progress_bar.hpp"

#include <algorithm>

namespace toolkit {

ProgressBar::ProgressBar(std::shared_ptr<detail::Core> core) : Widget(std::move(core)) {}

void ProgressBar::show(std::string text, std::optional<float> fraction) {
    // 1.5 becomes 1 and -0.2 becomes 0; an empty fraction stays empty, which means no bar.
    if (fraction)
        fraction = std::clamp(*fraction, 0.0f, 1.0f);
    change([&] {
        visible_ = true;
        text_ = std::move(text);
        fraction_ = fraction;
    });
}

void ProgressBar::hide() {
    change([&] {
        visible_ = false;
        text_.clear();
        fraction_.reset();
    });
}

bool ProgressBar::visible() const {
    return read([&] { return visible_; });
}

std::string ProgressBar::text() const {
    return read([&] { return text_; });
}

std::optional<float> ProgressBar::fraction() const {
    return read([&] { return fraction_; });
}

} // namespace toolkit
