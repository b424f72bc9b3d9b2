/*
 * Turns a button press into a yes or no answer: dismiss is button 0 and confirm is button 1, so
 * the order given to Dialog and the test in pressed() must agree.
 */
#include "toolkit/form_dialog.hpp"

#include "toolkit/core/core.hpp"

namespace toolkit {

FormDialog::FormDialog(Window& window, std::string title, std::string confirm, std::string dismiss,
                       std::vector<FormItem> items, std::function<void(bool)> callback)
    : Dialog(window, DialogKind::Form, std::move(title), {std::move(dismiss), std::move(confirm)}),
      items_(std::move(items)), callback_(std::move(callback)) {}

void FormDialog::pressed(std::size_t index) {
    // The queued call holds its own copy of the callback, so it does not need the dialog to live
    // until it runs.
    if (close() && callback_) {
        core().events().post(
            [callback = callback_, confirmed = index == 1] { callback(confirmed); });
    }
}

} // namespace toolkit
