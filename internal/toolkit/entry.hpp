// Text entries: multi-line (never wrapped: a line wider than the entry is cut off at its
// edge and scrolls into view with the caret), single-line, and password (single-line,
// input masked). Entries are always editable. A placeholder shows while the text is empty.
#pragma once

#include "toolkit/widget.hpp"

#include <cstdint>
#include <functional>

namespace toolkit {

enum class EntryKind { MultiLine, SingleLine, Password };

class Entry : public Widget {
public:
    using ChangeHandler = std::function<void(const std::string&)>;

    Entry(std::shared_ptr<detail::Core> core, EntryKind kind);

    EntryKind kind() const { return kind_; }
    bool masked() const { return kind_ == EntryKind::Password; }

    std::string text() const;
    // Replaces the text; the handler of user edits is not called.
    void setText(std::string text);

    std::string placeholder() const;
    void setPlaceholder(std::string placeholder);

    // True while the text is empty and there is a placeholder to show.
    bool placeholderVisible() const;

    // Height of a multi-line entry in text rows; at least 3, the default.
    int minRows() const;
    void setMinRows(int rows);

    // Called on the event thread after each edit by the user.
    void setOnChanged(ChangeHandler onChanged);

    // Acts as the user replacing the whole text: the change handler is queued on the event
    // thread.
    void edit(std::string text);

    void accept(detail::WidgetVisitor& visitor) override { visitor.visit(*this); }

private:
    friend class detail::Painter;
    const EntryKind kind_;
    std::string text_;
    std::string placeholder_;
    int minRows_ = 3;
    ChangeHandler onChanged_;
    std::uint64_t textRevision_ = 0;  // grows when code replaces the text
    std::uint64_t drawnRevision_ = 0; // the revision the window's edit state holds
};

} // namespace toolkit
