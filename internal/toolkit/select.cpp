/*
 * Keeps a list of options and the index of the selected one. selected_ is either empty or a valid
 * index into options_, so code that replaces the options must recompute it in the same change().
 * Both ways of selecting go through selectLocked(), which hands the handler back, so that it runs
 * only after change() has returned and may itself use this widget.
 */
#include "toolkit/select.hpp"

#include "toolkit/core/core.hpp"

#include <algorithm>

namespace toolkit {

Select::Select(std::shared_ptr<detail::Core> core, std::vector<std::string> options,
               ChangeHandler onChanged)
    : Widget(std::move(core)), options_(std::move(options)), onChanged_(std::move(onChanged)) {}

std::vector<std::string> Select::options() const {
    return read([&] { return options_; });
}

void Select::setOptions(std::vector<std::string> options) {
    change([&] {
        // The selection follows the text, not the position: with "c" selected in {a, b, c}, new
        // options {c, a} move the index from 2 to 0. The old text is looked up before options_ is
        // overwritten. No handler is called, even when the selection is dropped.
        std::optional<std::size_t> kept;
        if (selected_) {
            auto it = std::find(options.begin(), options.end(), options_[*selected_]);
            if (it != options.end()) {
                kept = static_cast<std::size_t>(it - options.begin());
            }
        }
        options_ = std::move(options);
        selected_ = kept;
    });
}

std::string Select::placeholder() const {
    return read([&] { return placeholder_; });
}

void Select::setPlaceholder(std::string placeholder) {
    change([&] { placeholder_ = std::move(placeholder); });
}

std::optional<std::string> Select::selected() const {
    return read([&]() -> std::optional<std::string> {
        if (!selected_) {
            return std::nullopt;
        }
        return options_[*selected_];
    });
}

bool Select::placeholderVisible() const {
    return read([&] { return !selected_.has_value(); });
}

// An empty result can mean no match, no change or no handler set, so found reports the match
// separately. Of duplicate options the first is taken.
Select::ChangeHandler Select::selectLocked(std::string_view text, bool& found, bool always) {
    auto it = std::find(options_.begin(), options_.end(), text);
    found = it != options_.end();
    if (!found) {
        return {};
    }
    const auto index = static_cast<std::size_t>(it - options_.begin());
    if (selected_ == index && !always) {
        return {};
    }
    selected_ = index;
    return onChanged_;
}

bool Select::setSelected(std::string_view text) {
    bool found = false;
    ChangeHandler handler;
    change([&] { handler = selectLocked(text, found, false); });
    if (handler) {
        // Called on the handler copied during the change, so the handler may replace itself
        // through setOnChanged().
        handler(std::string(text));
    }
    return found;
}

bool Select::choose(std::string_view text) {
    bool found = false;
    ChangeHandler handler;
    change([&] { handler = selectLocked(text, found, true); });
    if (handler) {
        // The text is copied into the queued call, because the view may no longer be valid when it
        // runs.
        core_->events().post(
            [handler = std::move(handler), value = std::string(text)] { handler(value); });
    }
    return found;
}

void Select::clearSelected() {
    change([&] { selected_.reset(); });
}

void Select::setOnChanged(ChangeHandler onChanged) {
    change([&] { onChanged_ = std::move(onChanged); });
}

} // namespace toolkit
