#include "toolkit/file_dialog.hpp"

#include "platform/drives.hpp"
#include "platform/hidden.hpp"
#include "platform/home_folder.hpp"
#include "platform/utf8_path.hpp"
#include "toolkit/core/core.hpp"
#include "toolkit/message_dialogs.hpp"
#include "toolkit/system_file_dialog.hpp"
#include "toolkit/window.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace toolkit {

namespace fs = std::filesystem;

namespace {

fs::path defaultFolder() {
    fs::path home = platform::homeFolder();
    std::error_code ec;
    if (!home.empty() && fs::is_directory(home, ec)) {
        return home;
    }
    auto current = fs::current_path(ec);
    return ec ? fs::path("/") : current;
}

std::string folderText(const fs::path& folder) {
    auto text = platform::genericUtf8(folder);
    if (!text.ends_with('/')) {
        text += '/';
    }
    return text;
}

// A drive's name in the listing of drives: "C:" for "C:\". The listing adds the separator
// to it as to every folder.
std::string driveName(const fs::path& root) {
    auto name = platform::genericUtf8(root);
    if (name.size() > 1 && name.ends_with('/')) {
        name.pop_back();
    }
    return name;
}

// A path with a drive but no root folder after it ("D:", "D:notes.txt") is taken from the
// drive's root: the folder Windows keeps as that drive's current one is shown nowhere in
// the dialog. Paths on Linux have no drive, so this changes none of them.
fs::path fromDriveRoot(const fs::path& path) {
    if (!path.has_root_name() || path.has_root_directory()) {
        return path;
    }
    return path.root_name() / fs::path("/") / path.relative_path();
}

// The name part of a typed path, kept when the save dialog moves to another folder.
std::string namePart(const std::string& text) {
    const auto slash = text.find_last_of("/\\");
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The last element of a proposed name, in the system's own path syntax, or empty when
// it names no file.
std::string fileNamePart(const std::string& name) {
    const auto part = platform::pathFromUtf8(name).filename();
    return part == "." || part == ".." ? std::string() : platform::utf8(part);
}

using Item = FileDialog::Item;

std::vector<Item> driveItems() {
    std::vector<Item> items;
    for (const auto& root : platform::drives()) {
        items.push_back({driveName(root), true});
    }
    return items;
}

std::vector<Item> folderItems(const fs::path& folder, std::error_code& ec) {
    std::vector<Item> items;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (platform::isHidden(it->path())) {
            continue;
        }
        std::error_code typeError;
        items.push_back({platform::utf8(it->path().filename()), it->is_directory(typeError)});
    }
    if (ec) {
        return {};
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.folder != b.folder ? a.folder : a.name < b.name;
    });
    // A drive's root leads up to the list of drives, where the system has drives.
    if (folder.has_relative_path() || !platform::drives().empty()) {
        items.insert(items.begin(), Item{std::string(FileDialog::parentItem), true});
    }
    return items;
}

} // namespace

namespace {

std::vector<std::string> buttonsOf(DialogKind kind, bool folderChoice) {
    std::vector<std::string> buttons{"Cancel", kind == DialogKind::FileOpen ? "Open" : "Save"};
    if (folderChoice)
        buttons.insert(buttons.begin(), std::string(FileDialog::chooseFolderButton));
    return buttons;
}

} // namespace

FileDialog::FileDialog(Window& window, DialogKind kind, fs::path startFolder,
                       const std::string& startName, bool folderChoice)
    : Dialog(window, kind, kind == DialogKind::FileOpen ? "Open File" : "Save File",
             buttonsOf(kind, folderChoice)),
      startName_(startName) {
    std::error_code ec;
    if (startFolder.empty() || !fs::is_directory(startFolder, ec)) {
        startFolder = defaultFolder();
    }
    navigate(fs::absolute(startFolder, ec).lexically_normal(), startName);
}

FileDialog::FileDialog(Window& window, OpenCallback callback, fs::path startFolder)
    : FileDialog(window, DialogKind::FileOpen, std::move(startFolder), "") {
    openCallback_ = std::move(callback);
}

FileDialog::FileDialog(Window& window, OpenCallback callback, FolderCallback folderCallback,
                       fs::path startFolder)
    : FileDialog(window, DialogKind::FileOpen, std::move(startFolder), "", true) {
    openCallback_ = std::move(callback);
    folderCallback_ = std::move(folderCallback);
}

FileDialog::FileDialog(Window& window, SaveCallback callback, fs::path startFolder,
                       const std::string& suggestedName)
    : FileDialog(window, DialogKind::FileSave, std::move(startFolder),
                 fileNamePart(suggestedName)) {
    saveCallback_ = std::move(callback);
}

void FileDialog::open() {
    auto& system = window().systemFileDialogs();
    if (!system.available()) {
        Dialog::open();
        return;
    }
    // Marked before it is on the stack: the painter never draws a frame of it.
    setSystemPresented(true);
    Dialog::open();
    std::weak_ptr<FileDialog> self = std::static_pointer_cast<FileDialog>(shared_from_this());
    const auto number =
        system.start({kind() == DialogKind::FileSave, folder(), platform::pathFromUtf8(startName_),
                      folderCallback_ != nullptr},
                     [self](const detail::SystemFileDialogAnswer& answer) {
                         if (auto dialog = self.lock()) {
                             dialog->systemAnswered(answer);
                         }
                     });
    if (number == 0) {
        setSystemPresented(false); // the window went meanwhile
        return;
    }
    {
        std::lock_guard lock(core().mutex());
        systemDialog_ = number;
    }
    if (!isOpen()) {
        dismissSystemDialog(); // answered from code before the system's dialog was known
    }
}

void FileDialog::systemAnswered(const detail::SystemFileDialogAnswer& answer) {
    const auto& path = answer.path;
    if (answer.error) {
        finishWithoutFile(answer.error);
    } else if (path.empty()) {
        finishWithoutFile({}); // Cancel
    } else if (answer.folder) {
        finishFolder(path);
    } else if (kind() == DialogKind::FileOpen) {
        finishOpen(path);
    } else {
        // The system has asked whether to replace an existing file.
        finishSave(path);
    }
}

void FileDialog::dismissSystemDialog() {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(core().mutex());
        number = std::exchange(systemDialog_, 0);
    }
    if (number != 0) {
        window().systemFileDialogs().dismiss(number);
    }
}

fs::path FileDialog::folder() const {
    std::lock_guard lock(core().mutex());
    return folder_;
}

std::vector<FileDialog::Item> FileDialog::items() const {
    std::lock_guard lock(core().mutex());
    return items_;
}

std::string FileDialog::pathText() const {
    std::lock_guard lock(core().mutex());
    return pathText_;
}

void FileDialog::setPathText(std::string text) {
    {
        std::lock_guard lock(core().mutex());
        pathText_ = std::move(text);
        ++pathRevision_;
    }
    core().changed();
}

std::string FileDialog::notice() const {
    std::lock_guard lock(core().mutex());
    return notice_;
}

void FileDialog::setNotice(std::string notice) {
    {
        std::lock_guard lock(core().mutex());
        notice_ = std::move(notice);
    }
    core().changed();
}

void FileDialog::navigate(fs::path folder, const std::string& keepName) {
    // "docs/" is the folder "docs": its parent must be the folder above, not itself.
    if (!folder.has_filename() && folder.has_relative_path()) {
        folder = folder.parent_path();
    }
    // The folder is read before the lock is taken: a slow disk must not stall drawing.
    std::vector<Item> items;
    if (folder.empty()) {
        items = driveItems();
    } else {
        std::error_code ec;
        items = folderItems(folder, ec);
        if (ec) {
            setNotice("Cannot read the folder " + platform::genericUtf8(folder) + ": " +
                      ec.message());
            return;
        }
    }
    {
        std::lock_guard lock(core().mutex());
        folder_ = folder;
        items_ = std::move(items);
        pathText_ = folder.empty() ? keepName : folderText(folder) + keepName;
        ++pathRevision_;
        notice_.clear();
    }
    core().changed();
}

fs::path FileDialog::resolve(const std::string& text) const {
    fs::path path = fromDriveRoot(platform::pathFromUtf8(text));
    if (path.is_relative()) {
        const auto base = folder();
        if (base.empty()) {
            return {}; // the list of drives is no folder to start from
        }
        path = base / path;
    }
    return path.lexically_normal();
}

void FileDialog::submit() {
    const auto text = pathText();
    if (text.empty()) {
        setNotice("Type a path or choose from the list.");
        return;
    }
    const auto path = resolve(text);
    if (path.empty()) {
        setNotice("Choose a drive or type a full path.");
        return;
    }
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        navigate(path, "");
        return;
    }
    if (kind() == DialogKind::FileOpen) {
        if (!fs::exists(path, ec)) {
            setNotice("No such file: " + platform::genericUtf8(path));
            return;
        }
        finishOpen(path);
        return;
    }
    const auto parent = path.parent_path();
    if (!path.has_filename()) {
        setNotice("Type a file name.");
        return;
    }
    if (!fs::is_directory(parent, ec)) {
        setNotice("No such folder: " + platform::genericUtf8(parent));
        return;
    }
    if (fs::exists(path, ec)) {
        // The replace question stacks over this dialog; a "Cancel" there comes back here.
        std::weak_ptr<FileDialog> self = std::static_pointer_cast<FileDialog>(shared_from_this());
        auto question = std::make_shared<ConfirmDialog>(
            window(), "Replace File?",
            "\"" + platform::utf8(path.filename()) + "\" already exists in\n" +
                platform::genericUtf8(parent) + ".\nDo you want to replace it?",
            "Replace", "Cancel",
            [self, path](bool replace) {
                if (auto dialog = self.lock(); dialog && replace) {
                    dialog->finishSave(path);
                }
            },
            ConfirmDialog::Delivery::Inline);
        question->open();
        return;
    }
    finishSave(path);
}

void FileDialog::choose(std::string path) {
    setPathText(std::move(path));
    submit();
}

bool FileDialog::activate(std::string_view name) {
    fs::path folder;
    std::optional<Item> item;
    std::string keepName;
    {
        std::lock_guard lock(core().mutex());
        auto it = std::find_if(items_.begin(), items_.end(),
                               [&](const Item& i) { return i.name == name; });
        if (it == items_.end()) {
            return false;
        }
        item = *it;
        folder = folder_;
        if (kind() == DialogKind::FileSave) {
            keepName = namePart(pathText_);
        }
    }
    if (!item->folder) {
        setPathText(platform::genericUtf8(folder / platform::pathFromUtf8(item->name)));
    } else if (item->name == parentItem) {
        // Above a drive's root: the list of drives.
        navigate(folder.has_relative_path() ? folder.parent_path() : fs::path(), keepName);
    } else if (folder.empty()) {
        navigate(fromDriveRoot(platform::pathFromUtf8(item->name)).lexically_normal(), keepName);
    } else {
        navigate(folder / platform::pathFromUtf8(item->name), keepName);
    }
    return true;
}

bool FileDialog::activateAndSubmit(std::string_view name) {
    const auto listed = items();
    auto it =
        std::find_if(listed.begin(), listed.end(), [&](const Item& i) { return i.name == name; });
    if (it == listed.end() || !activate(name)) {
        return false;
    }
    if (!it->folder) {
        submit();
    }
    return true;
}

void FileDialog::pressed(std::size_t index) {
    // Known by label: the folder button, when there is one, comes first.
    const std::string& label = buttons()[index];
    if (label == chooseFolderButton) {
        finishFolder(folder());
    } else if (label == "Cancel") {
        finishWithoutFile({});
    } else {
        submit();
    }
}

void FileDialog::finishFolder(const fs::path& chosen) {
    if (chosen.empty()) {
        setNotice("Choose a drive or type a full path.");
        return;
    }
    if (!close()) {
        return;
    }
    dismissSystemDialog();
    if (folderCallback_) {
        core().events().post([callback = folderCallback_, chosen] { callback(chosen); });
    }
}

void FileDialog::finishWithoutFile(std::error_code error) {
    if (!close()) {
        return;
    }
    dismissSystemDialog();
    if (openCallback_) {
        core().events().post([callback = openCallback_, error] { callback(nullptr, error); });
    } else if (saveCallback_) {
        core().events().post([callback = saveCallback_, error] { callback(nullptr, error); });
    }
}

void FileDialog::finishOpen(const fs::path& path) {
    if (!close()) {
        return;
    }
    dismissSystemDialog();
    std::error_code ec;
    auto reader = std::make_shared<std::unique_ptr<FileReader>>(FileReader::open(path, ec));
    if (openCallback_) {
        core().events().post(
            [callback = openCallback_, reader, ec] { callback(std::move(*reader), ec); });
    }
}

void FileDialog::finishSave(const fs::path& path) {
    if (!close()) {
        return;
    }
    dismissSystemDialog();
    std::error_code ec;
    // Shared so that the queued task can be copied; if the task is dropped, the writer
    // dies with it and removes its temporary file.
    auto writer = std::make_shared<std::unique_ptr<FileWriter>>(FileWriter::create(path, ec));
    if (saveCallback_) {
        core().events().post(
            [callback = saveCallback_, writer, ec] { callback(std::move(*writer), ec); });
    }
}

} // namespace toolkit
