/*
 * Connects a widget to its core, which supplies the mutex and receives change notices, and returns
 * copies of the recorded bounds.
 */
#include "toolkit/widget.hpp"

#include "toolkit/core/core.hpp"

namespace toolkit {

std::mutex& Widget::mutex() const {
    return core_->mutex();
}

void Widget::notifyChanged() const {
    core_->changed();
}

Rect Widget::bounds() const {
    return read([&] { return bounds_; });
}

Rect Widget::partBounds(std::string_view part) const {
    return read([&] {
        // An unknown part gives a zero Rect, whose empty() is true.
        auto it = parts_.find(part);
        return it == parts_.end() ? Rect{} : it->second;
    });
}

} // namespace toolkit
