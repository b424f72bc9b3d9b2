/*
 * Holds an entry's text and settings, reached here through read and change. Replacing the text
 * also raises textRevision_, which makes the painter restart an edit in progress.
 */
#include "toolkit/entry.hpp"

#include "toolkit/core/core.hpp"

#include <algorithm>

namespace toolkit {

Entry::Entry(std::shared_ptr<detail::Core> core, EntryKind kind)
    : Widget(std::move(core)), kind_(kind) {}

std::string Entry::text() const {
    return read([&] { return text_; });
}

void Entry::setText(std::string text) {
    change([&] {
        text_ = std::move(text);
        ++textRevision_;
    });
}

std::string Entry::placeholder() const {
    return read([&] { return placeholder_; });
}

void Entry::setPlaceholder(std::string placeholder) {
    change([&] { placeholder_ = std::move(placeholder); });
}

bool Entry::placeholderVisible() const {
    return read([&] { return text_.empty() && !placeholder_.empty(); });
}

int Entry::minRows() const {
    return read([&] { return minRows_; });
}

void Entry::setMinRows(int rows) {
    // Smaller values are raised, not refused: 1 or -5 gives 3.
    change([&] { minRows_ = std::max(rows, 3); });
}

void Entry::setOnChanged(ChangeHandler onChanged) {
    change([&] { onChanged_ = std::move(onChanged); });
}

void Entry::edit(std::string text) {
    ChangeHandler handler;
    change([&] {
        // Copied rather than moved, because the queued handler call below still needs the text.
        text_ = text;
        ++textRevision_;
        // Taken in the same change as the text, so a handler set afterwards doesn't receive this
        // edit.
        handler = onChanged_;
    });
    if (handler) {
        core_->events().post(
            [handler = std::move(handler), text = std::move(text)] { handler(text); });
    }
}

} // namespace toolkit
