// The file dialogs, open and save: a path field where a typed path and Enter choose, a
// listing of one folder to click through, and Cancel. Opening hands the callback the file
// opened for reading; saving hands it an atomic FileWriter, after asking whether to
// replace an existing file. The save dialog can open with a name proposed in its path
// field, so that Enter alone saves under it. Cancel hands over nothing and no error; a file
// that cannot be opened or created hands over nothing and the error. Callbacks run on the
// event thread.
// A typed path that names no file (open) or no folder (save) keeps the dialog open with a
// notice. Hidden names (on Linux those starting with ".", on Windows those with the hidden
// attribute) are not listed but can be typed. An open dialog may also offer a button that
// chooses the listed folder whole.
//
// On Windows, over a shown window, the dialog is presented by the system: Explorer's Open
// and Save As dialogs, modal over the window, starting in the start folder with the
// proposed name (system_file_dialog.hpp). The system asks before replacing a file, so the
// toolkit does not ask again; its answer is finished as the toolkit's own (the reader, the
// writer, a cancel, an error), and a system dialog that could not be shown hands over its
// error. This object stays the model: the calls below act on it as before, and one that
// ends the dialog (cancel(), a chosen file) closes the system's dialog too. On Linux, and
// without a shown window (headless tests), the dialog is the toolkit's own.
//
// In the toolkit's dialog on Windows, ".." at a drive's root leads to the list of the
// machine's drives ("C:", "D:"), as "This PC" does in Windows' own dialogs; a click on one
// opens its root. Typed paths may use "\" or "/", and a typed drive ("D:", "D:\") opens its
// root. The path field shows paths with "/" on both systems. On Linux the root "/" is the
// top.
#pragma once

#include "toolkit/dialog.hpp"
#include "toolkit/file_reader.hpp"
#include "toolkit/file_writer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>

namespace toolkit {

namespace detail {
struct SystemFileDialogAnswer;
}

class FileDialog : public Dialog {
public:
    using OpenCallback = std::function<void(std::unique_ptr<FileReader>, std::error_code)>;
    using SaveCallback = std::function<void(std::unique_ptr<FileWriter>, std::error_code)>;
    // A folder chosen whole, in an open dialog that offers that choice.
    using FolderCallback = std::function<void(std::filesystem::path)>;

    // The label of the open dialog's button that chooses the listed folder.
    static constexpr std::string_view chooseFolderButton = "Choose this folder";

    struct Item {
        std::string name;
        bool folder = false;
        friend bool operator==(const Item&, const Item&) = default;
    };

    // The name of the listing's first item, which opens the parent folder.
    static constexpr std::string_view parentItem = "..";

    // A start folder that is empty or no folder is replaced by the home folder.
    FileDialog(Window& window, OpenCallback callback, std::filesystem::path startFolder);
    // An open dialog that also lets the listed folder be chosen, by a button left of the
    // others. The system's dialog on Windows has instead a button that leads to the
    // system's folder dialog (detail::folderInsteadButton); a cancel there is a cancel.
    FileDialog(Window& window, OpenCallback callback, FolderCallback folderCallback,
               std::filesystem::path startFolder);
    // The path field holds the start folder followed by suggestedName (UTF-8). It is
    // taken as one name: a folder part in it is dropped, and "." or ".." leave the field
    // with the folder only, so it can only name a file in the start folder.
    FileDialog(Window& window, SaveCallback callback, std::filesystem::path startFolder,
               const std::string& suggestedName = {});

    // The folder listed; empty while the listing shows the drives.
    std::filesystem::path folder() const;

    // The listing of folder(): folders first, then files, each by name.
    std::vector<Item> items() const;

    std::string pathText() const;
    void setPathText(std::string text);

    // The dialog's inline message, e.g. for a path that names nothing; empty when none.
    std::string notice() const;

    // Enter in the path field, or the Open/Save button. A folder is opened in the listing;
    // a relative path is taken from folder().
    void submit();

    // Types the path into the field and presses Enter.
    void choose(std::string path);

    // A click on a listing item: a folder (or parentItem) is opened, a file's path goes
    // into the path field. False when the listing has no such item.
    bool activate(std::string_view name);

    // A double click: a folder is opened, a file is chosen.
    bool activateAndSubmit(std::string_view name);

    void cancel() { press("Cancel"); }

    void open() override;

    void accept(detail::DialogVisitor& visitor) override { visitor.visit(*this); }

private:
    friend class detail::Painter;
    FileDialog(Window& window, DialogKind kind, std::filesystem::path startFolder,
               const std::string& startName, bool folderChoice = false);
    void finishFolder(const std::filesystem::path& chosen);
    void pressed(std::size_t index) override;
    // Lists the folder (empty: the drives) and puts it with keepName in the path field.
    void navigate(std::filesystem::path folder, const std::string& keepName);
    void setNotice(std::string notice);
    void finishOpen(const std::filesystem::path& path);
    void finishSave(const std::filesystem::path& path);
    // Closes the dialog and hands the callback no file: a cancel (no error) or the error.
    void finishWithoutFile(std::error_code error);
    // The system's dialog answered; runs on its thread.
    void systemAnswered(const detail::SystemFileDialogAnswer& answer);
    // After the dialog closed: the system's dialog goes too, without an answer.
    void dismissSystemDialog();
    // The typed text as a full path; empty when it is relative to the list of drives.
    std::filesystem::path resolve(const std::string& text) const;

    OpenCallback openCallback_;
    SaveCallback saveCallback_;
    FolderCallback folderCallback_;
    const std::string startName_; // the save dialog's proposed name
    // Guarded by the core's lock.
    std::filesystem::path folder_;
    std::vector<Item> items_;
    std::string pathText_;
    std::string notice_;
    std::uint64_t pathRevision_ = 0;  // grows when code replaces the path text
    std::uint64_t drawnRevision_ = 0; // the revision the window's edit state holds
    std::uint64_t systemDialog_ = 0;  // the system's dialog showing this one; 0: none
};

} // namespace toolkit
