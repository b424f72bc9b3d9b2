// A drop-down select: options, a placeholder shown only while nothing is selected, and a
// change handler. Selecting from code calls the handler at once on the calling thread,
// when the selection changes; a choice made by the user queues it on the event thread,
// every time, also when the user picks the option already shown.
#pragma once

#include "toolkit/widget.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace toolkit {

class Select : public Widget {
public:
    using ChangeHandler = std::function<void(const std::string&)>;

    Select(std::shared_ptr<detail::Core> core, std::vector<std::string> options,
           ChangeHandler onChanged);

    std::vector<std::string> options() const;
    // Drops the selection when the selected text is no longer an option.
    void setOptions(std::vector<std::string> options);

    std::string placeholder() const;
    void setPlaceholder(std::string placeholder);

    // The selected option's text, or nothing while nothing is selected.
    std::optional<std::string> selected() const;

    // True while nothing is selected: the drop-down then shows its placeholder.
    bool placeholderVisible() const;

    // Selects the option with this text and, when that changes the selection, calls the
    // change handler before returning, on this thread. False when no option has the text.
    bool setSelected(std::string_view text);

    // Back to no selection; the placeholder shows again. Calls no handler.
    void clearSelected();

    void setOnChanged(ChangeHandler onChanged);

    // Acts as the user choosing the option in the open drop-down: the handler is queued on
    // the event thread, even when that option was already selected. False when no option
    // has the text.
    bool choose(std::string_view text);

    void accept(detail::WidgetVisitor& visitor) override { visitor.visit(*this); }

private:
    friend class detail::Painter;
    // Selects under the lock; returns the handler to call when the selection changed.
    ChangeHandler selectLocked(std::string_view text, bool& found, bool always);

    std::vector<std::string> options_;
    std::optional<std::size_t> selected_;
    std::string placeholder_;
    ChangeHandler onChanged_;
};

} // namespace toolkit
