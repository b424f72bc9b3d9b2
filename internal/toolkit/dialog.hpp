// The base of every dialog: modal over the window and drawn in it, stacked in the order
// they were shown (the topmost takes the input). Showing one returns at once; callbacks
// run later on the event thread. Every button can be pressed from code as by a click,
// so the answers can be given without a window. A dialog that the system presents (the
// file dialogs on Windows) stays on the stack as the model, but is not drawn.
#pragma once

#include "toolkit/geometry.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace toolkit {

class ConfirmDialog;
class FileDialog;
class FormDialog;
class MessageDialog;
class Window;

namespace detail {
class Core;
class Painter;

class DialogVisitor {
public:
    virtual void visit(MessageDialog&) = 0;
    virtual void visit(FormDialog&) = 0;
    virtual void visit(ConfirmDialog&) = 0;
    virtual void visit(FileDialog&) = 0;

protected:
    ~DialogVisitor() = default;
};
} // namespace detail

enum class DialogKind { Error, Information, Form, Confirm, FileOpen, FileSave };

class Dialog : public std::enable_shared_from_this<Dialog> {
public:
    virtual ~Dialog() = default;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    DialogKind kind() const { return kind_; }
    const std::string& title() const { return title_; }

    // Button labels, left to right.
    const std::vector<std::string>& buttons() const { return buttons_; }

    bool isOpen() const;

    // Whether the system shows this dialog rather than the toolkit (file dialogs on
    // Windows over a shown window).
    bool systemPresented() const;

    // Acts as a click on the button with this label. False when there is no such button
    // or the dialog is closed.
    bool press(std::string_view label);

    // Where a part was in the last frame, in the window's device-independent units: a
    // button by its label, and for file dialogs "path" and the listing's items by name.
    Rect partBounds(std::string_view part) const;

    // Puts the dialog on top of its window's stack; the show functions do this. A file
    // dialog also hands itself to the system here, where the system has its own.
    virtual void open();

    virtual void accept(detail::DialogVisitor& visitor) = 0;

protected:
    Dialog(Window& window, DialogKind kind, std::string title, std::vector<std::string> buttons);

    // A button was pressed; runs on the pressing thread without the lock.
    virtual void pressed(std::size_t index) = 0;

    // Takes the dialog off the window. True only for the call that closed it.
    bool close();

    detail::Core& core() const { return *core_; }
    Window& window() const { return window_; }

    // The system shows the dialog; the painter leaves it out.
    void setSystemPresented(bool presented);

private:
    friend class detail::Painter;
    friend class Window;
    Window& window_;
    std::shared_ptr<detail::Core> core_;
    const DialogKind kind_;
    const std::string title_;
    const std::vector<std::string> buttons_;
    bool open_ = false;                              // guarded by the core's lock
    bool systemPresented_ = false;                   // guarded by the core's lock
    std::map<std::string, Rect, std::less<>> parts_; // guarded by the core's lock
    int focusFrames_ = 0;                            // draw thread only
    bool inputFocused_ = false; // draw thread only: the first field took the caret
};

} // namespace toolkit
