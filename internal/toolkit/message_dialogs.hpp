// Dialogs that show a message: error and information (one "OK" button), and confirmation
// (dismiss and confirm buttons, a callback with the answer).
#pragma once

#include "toolkit/dialog.hpp"

#include <functional>

namespace toolkit {

class MessageDialog : public Dialog {
public:
    // kind is DialogKind::Error or DialogKind::Information.
    MessageDialog(Window& window, DialogKind kind, std::string title, std::string message);

    // Line feeds in the message start new lines.
    const std::string& message() const { return message_; }

    void accept(detail::DialogVisitor& visitor) override { visitor.visit(*this); }

private:
    void pressed(std::size_t index) override;
    const std::string message_;
};

class ConfirmDialog : public Dialog {
public:
    enum class Delivery {
        EventThread, // the callback is queued on the event thread
        Inline,      // the callback runs on the pressing thread; for the toolkit's own use
    };

    ConfirmDialog(Window& window, std::string title, std::string message, std::string confirm,
                  std::string dismiss, std::function<void(bool)> callback,
                  Delivery delivery = Delivery::EventThread);

    const std::string& message() const { return message_; }
    const std::string& confirmLabel() const { return buttons()[1]; }
    const std::string& dismissLabel() const { return buttons()[0]; }

    void accept(detail::DialogVisitor& visitor) override { visitor.visit(*this); }

private:
    void pressed(std::size_t index) override;
    const std::string message_;
    const std::function<void(bool)> callback_;
    const Delivery delivery_;
};

} // namespace toolkit
