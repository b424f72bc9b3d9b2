// Showing dialogs over a window. Each call puts a new dialog on top of the window's stack
// and returns at once with it; the caller never waits for the user. Callbacks run on the
// event thread after the dialog has closed. The toolkit draws every dialog in the window,
// except the file dialogs on Windows over a shown window: those are the system's own
// (file_dialog.hpp).
#pragma once

#include "toolkit/file_dialog.hpp"
#include "toolkit/form_dialog.hpp"
#include "toolkit/message_dialogs.hpp"

namespace toolkit {

// Title "Error", the message (line feeds start new lines) and one "OK" button.
std::shared_ptr<MessageDialog> showError(Window& window, std::string message);

// The title, the text and one "OK" button.
std::shared_ptr<MessageDialog> showInformation(Window& window, std::string title, std::string text);

// A question with a dismiss and a confirm button; callback(true) for confirm.
std::shared_ptr<ConfirmDialog> showConfirm(Window& window, std::string title, std::string message,
                                           std::string confirm, std::string dismiss,
                                           std::function<void(bool)> callback);

// Labelled fields with a confirm and a dismiss button; callback(true) for confirm.
std::shared_ptr<FormDialog> showForm(Window& window, std::string title, std::string confirm,
                                     std::string dismiss, std::vector<FormItem> items,
                                     std::function<void(bool)> callback);

// Without a start folder the dialogs start in the user's home folder.
std::shared_ptr<FileDialog> showFileOpen(Window& window, FileDialog::OpenCallback callback,
                                         std::filesystem::path startFolder = {});
// The same, with a button that chooses the listed folder whole.
std::shared_ptr<FileDialog> showFileOpen(Window& window, FileDialog::OpenCallback callback,
                                         FileDialog::FolderCallback folderCallback,
                                         std::filesystem::path startFolder = {});
// With a suggested name the path field holds it after the start folder, all selected: Enter
// saves under it, typing replaces it. The system's save dialog proposes it in its file name
// field, in the start folder.
std::shared_ptr<FileDialog> showFileSave(Window& window, FileDialog::SaveCallback callback,
                                         std::filesystem::path startFolder = {},
                                         const std::string& suggestedName = {});

} // namespace toolkit
