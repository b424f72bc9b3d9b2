// The system's own file dialogs, where the toolkit presents those instead of drawing its
// own: on Windows, Explorer's Open and Save As dialogs (IFileOpenDialog, IFileSaveDialog),
// modal over the shown window. Elsewhere there are none, and the toolkit draws its own.
// An open dialog may also offer a button "Choose a folder instead…": it closes the file
// dialog and opens the system's folder dialog in the folder the user had reached, whose
// choice comes back marked as a folder; a cancel there is a cancel of the whole.
// Each dialog runs on a thread of its own, so the window keeps drawing while it is open;
// its answer comes back on that thread. One object per window; its owner is the system's
// handle of the shown window, and without one no system dialog is shown (a window that is
// not shown, as in headless tests, keeps the toolkit's dialogs as plain models).
// One source per system: system_file_dialog_windows.cpp, system_file_dialog_posix.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

namespace toolkit::detail {

struct SystemFileDialogRequest {
    bool save = false;
    std::filesystem::path folder;   // where the dialog starts
    std::filesystem::path fileName; // the name it proposes (save only); may be empty
    bool folderChoice = false;      // open only: the button that leads to a folder instead
};

// The label of the open dialog's button that leads to the folder dialog.
inline constexpr wchar_t folderInsteadButton[] = L"Choose a folder instead\u2026";

// The user's answer: a path (a folder's when `folder`), or a cancel (no path, no error), or
// why the dialog could not be shown (no path, the error).
struct SystemFileDialogAnswer {
    std::filesystem::path path;
    std::error_code error;
    bool folder = false;
};

class SystemFileDialogs {
public:
    using Done = std::function<void(SystemFileDialogAnswer)>;

    SystemFileDialogs();
    ~SystemFileDialogs(); // closes what is still open, as closeAll()
    SystemFileDialogs(const SystemFileDialogs&) = delete;
    SystemFileDialogs& operator=(const SystemFileDialogs&) = delete;

    // The window's handle while it is shown (the draw thread sets it); null stops the
    // showing of new dialogs.
    void setOwner(void* owner);

    // Whether a dialog started now would be the system's.
    bool available() const;

    // Shows a system dialog over the owner and returns at once with its number, or 0 when
    // there is no system dialog to show (then done is never called). done runs once, on
    // the dialog's own thread, with the user's answer; not after dismiss().
    std::uint64_t start(const SystemFileDialogRequest& request, const Done& done);

    // Closes a dialog without an answer, e.g. because its model was answered from code.
    // Returns at once; a number that has ended or is 0 is ignored.
    void dismiss(std::uint64_t number);

    // Clears the owner and closes every open dialog without an answer, waiting (with a
    // limit) until they are gone. Called on the thread of the owner window, before that
    // window goes: on Windows it keeps handling the window's messages meanwhile, which the
    // closing dialogs send to their owner. False when one did not end in time; it is left
    // to the end of the process.
    bool closeAll();

private:
    struct State; // each system's own; none where there are no system dialogs
    std::unique_ptr<State> state_;
};

} // namespace toolkit::detail
