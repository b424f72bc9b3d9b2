/*
 * Keeps a dialog's open flag and its place on the window's stack in step under the core's lock,
 * and reports each change through changed() after the lock is released. A press by label becomes
 * an index for the subclass's pressed(), which runs unlocked and so can call close().
 */
#include "toolkit/dialog.hpp"

#include "toolkit/core/core.hpp"
#include "toolkit/window.hpp"

#include <algorithm>

namespace toolkit {

Dialog::Dialog(Window& window, DialogKind kind, std::string title, std::vector<std::string> buttons)
    : window_(window), core_(window.core_), kind_(kind), title_(std::move(title)),
      buttons_(std::move(buttons)) {}

bool Dialog::isOpen() const {
    std::lock_guard lock(core_->mutex());
    return open_;
}

bool Dialog::systemPresented() const {
    std::lock_guard lock(core_->mutex());
    return systemPresented_;
}

bool Dialog::press(std::string_view label) {
    // buttons_ is const, so the search needs no lock. The first match wins: with "No", "Yes",
    // "Yes", pressing "Yes" gives index 1.
    auto it = std::find(buttons_.begin(), buttons_.end(), label);
    if (it == buttons_.end() || !isOpen()) {
        return false;
    }
    pressed(static_cast<std::size_t>(it - buttons_.begin()));
    return true;
}

Rect Dialog::partBounds(std::string_view part) const {
    std::lock_guard lock(core_->mutex());
    auto it = parts_.find(part);
    // An unknown part, or one not drawn yet, gives a default Rect.
    return it == parts_.end() ? Rect{} : it->second;
}

void Dialog::open() {
    {
        std::lock_guard lock(core_->mutex());
        open_ = true;
        window_.dialogs_.push_back(shared_from_this());
    }
    core_->changed();
}

void Dialog::setSystemPresented(bool presented) {
    {
        std::lock_guard lock(core_->mutex());
        systemPresented_ = presented;
    }
    core_->changed();
}

bool Dialog::close() {
    std::shared_ptr<Dialog> self; // the stack's reference dies outside the lock
    {
        std::lock_guard lock(core_->mutex());
        // Of several threads closing at once, one gets past this check; the others return false.
        if (!open_) {
            return false;
        }
        open_ = false;
        auto& stack = window_.dialogs_;
        auto it = std::find(stack.begin(), stack.end(), shared_from_this());
        if (it != stack.end()) {
            self = std::move(*it);
            stack.erase(it);
        }
    }
    core_->changed();
    return true;
}

} // namespace toolkit
