/*
 * Keeps the label, importance and tap handler, and goes through read() and change() for each
 * access after construction. A tap takes a copy of the handler and posts it to the event queue, so
 * the handler runs later, outside read(), and may itself call the button's setters.
 */
#include "toolkit/button.hpp"

#include "toolkit/core/core.hpp"

namespace toolkit {

Button::Button(std::shared_ptr<detail::Core> core, std::string label,
               std::function<void()> onTapped)
    : Widget(std::move(core)), label_(std::move(label)), onTapped_(std::move(onTapped)) {}

std::string Button::label() const {
    return read([&] { return label_; });
}

void Button::setLabel(std::string label) {
    change([&] { label_ = std::move(label); });
}

Importance Button::importance() const {
    return read([&] { return importance_; });
}

void Button::setImportance(Importance importance) {
    change([&] { importance_ = importance; });
}

// An empty function is allowed and leaves the button without an action.
void Button::setOnTapped(std::function<void()> onTapped) {
    change([&] { onTapped_ = std::move(onTapped); });
}

void Button::tap() {
    // The handler is the one set at the moment of the tap.
    auto handler = read([&] { return onTapped_; });
    // Calling an empty std::function throws, which on the event thread nothing would catch, so it
    // is never queued.
    if (handler) {
        core_->events().post(std::move(handler));
    }
}

} // namespace toolkit
