/*
 * Builds each kind of dialog, opens it over the window and returns it without waiting for an
 * answer. The show functions differ in what they construct and share present() for the rest. Once
 * the dialog is on the window's stack, the stack and the caller both own it, so a caller may drop
 * the result while the dialog stays open.
 */
#include "toolkit/dialogs.hpp"

namespace toolkit {

namespace {
// Opening is a separate step after make_shared because the base open() calls shared_from_this(),
// which throws while no shared_ptr owns the object yet, as in a constructor. Returning D keeps the
// concrete type for the caller.
template <class D> std::shared_ptr<D> present(std::shared_ptr<D> dialog) {
    dialog->open();
    return dialog;
}
} // namespace

std::shared_ptr<MessageDialog> showError(Window& window, std::string message) {
    return present(
        std::make_shared<MessageDialog>(window, DialogKind::Error, "Error", std::move(message)));
}

std::shared_ptr<MessageDialog> showInformation(Window& window, std::string title,
                                               std::string text) {
    return present(std::make_shared<MessageDialog>(window, DialogKind::Information,
                                                   std::move(title), std::move(text)));
}

// The four strings share one type, so swapped arguments still compile: confirm comes before
// dismiss.
std::shared_ptr<ConfirmDialog> showConfirm(Window& window, std::string title, std::string message,
                                           std::string confirm, std::string dismiss,
                                           std::function<void(bool)> callback) {
    return present(std::make_shared<ConfirmDialog>(window, std::move(title), std::move(message),
                                                   std::move(confirm), std::move(dismiss),
                                                   std::move(callback)));
}

std::shared_ptr<FormDialog> showForm(Window& window, std::string title, std::string confirm,
                                     std::string dismiss, std::vector<FormItem> items,
                                     std::function<void(bool)> callback) {
    return present(std::make_shared<FormDialog>(window, std::move(title), std::move(confirm),
                                                std::move(dismiss), std::move(items),
                                                std::move(callback)));
}

std::shared_ptr<FileDialog> showFileOpen(Window& window, FileDialog::OpenCallback callback,
                                         std::filesystem::path startFolder) {
    return present(
        std::make_shared<FileDialog>(window, std::move(callback), std::move(startFolder)));
}

// A folder callback as third argument selects this overload; a path there selects the one above.
std::shared_ptr<FileDialog> showFileOpen(Window& window, FileDialog::OpenCallback callback,
                                         FileDialog::FolderCallback folderCallback,
                                         std::filesystem::path startFolder) {
    return present(std::make_shared<FileDialog>(window, std::move(callback),
                                                std::move(folderCallback), std::move(startFolder)));
}

std::shared_ptr<FileDialog> showFileSave(Window& window, FileDialog::SaveCallback callback,
                                         std::filesystem::path startFolder,
                                         const std::string& suggestedName) {
    // No DialogKind is passed here: the save callback's type and the trailing name pick the
    // FileDialog constructor.
    return present(std::make_shared<FileDialog>(window, std::move(callback), std::move(startFolder),
                                                suggestedName));
}

} // namespace toolkit
