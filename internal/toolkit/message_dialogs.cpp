/*
 * Closes a message dialog on its button press and, for a confirmation, passes the answer on.
 * Confirm is the second label given to Dialog, hence index 1 means true.
 */
#include "toolkit/message_dialogs.hpp"

#include "toolkit/core/core.hpp"

namespace toolkit {

MessageDialog::MessageDialog(Window& window, DialogKind kind, std::string title,
                             std::string message)
    : Dialog(window, kind, std::move(title), {"OK"}), message_(std::move(message)) {}

void MessageDialog::pressed(std::size_t) {
    close();
}

ConfirmDialog::ConfirmDialog(Window& window, std::string title, std::string message,
                             std::string confirm, std::string dismiss,
                             std::function<void(bool)> callback, Delivery delivery)
    : Dialog(window, DialogKind::Confirm, std::move(title),
             {std::move(dismiss), std::move(confirm)}),
      message_(std::move(message)), callback_(std::move(callback)), delivery_(delivery) {}

void ConfirmDialog::pressed(std::size_t index) {
    // close() comes first, so the callback finds the dialog already closed; when it returns false,
    // no answer is delivered.
    if (!close() || !callback_) {
        return;
    }
    const bool confirmed = index == 1;
    if (delivery_ == Delivery::Inline) {
        // Runs before pressed() returns, so a slow callback holds up the pressing thread.
        callback_(confirmed);
    } else {
        core().events().post([callback = callback_, confirmed] { callback(confirmed); });
    }
}

} // namespace toolkit
