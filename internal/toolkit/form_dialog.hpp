// A form dialog: labelled fields (any widgets, typically entries), a confirm and a dismiss
// button, and a callback that receives the answer flag (true for confirm) on the event
// thread. The fields keep their texts after the dialog closes, so the callback reads them.
#pragma once

#include "toolkit/dialog.hpp"

#include <functional>

namespace toolkit {

class Widget;

struct FormItem {
    std::string label;
    std::shared_ptr<Widget> widget;
};

class FormDialog : public Dialog {
public:
    FormDialog(Window& window, std::string title, std::string confirm, std::string dismiss,
               std::vector<FormItem> items, std::function<void(bool)> callback);

    const std::vector<FormItem>& items() const { return items_; }
    const std::string& confirmLabel() const { return buttons()[1]; }
    const std::string& dismissLabel() const { return buttons()[0]; }

    void accept(detail::DialogVisitor& visitor) override { visitor.visit(*this); }

private:
    void pressed(std::size_t index) override;
    const std::vector<FormItem> items_;
    const std::function<void(bool)> callback_;
};

} // namespace toolkit
