// Explorer's Open and Save As dialogs (the Common Item Dialog), each on a thread of its own
// in a single-threaded COM apartment: Show() runs its own modal message loop, which on the
// draw thread would stop the window from drawing. The dialog's owner lives on the draw
// thread; the system disables it while the dialog is open and enables it again when the
// dialog ends, through messages that the draw thread handles.
// A dialog is closed from outside through a message-only window of its thread: its modal
// loop dispatches the message there, and IFileDialog::Close is called on the dialog's own
// thread, as COM wants.
#include "toolkit/system_file_dialog.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <objbase.h>
#include <shobjidl.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <windows.h>
#include <wrl/client.h>

namespace toolkit::detail {

namespace {

using Microsoft::WRL::ComPtr;

constexpr UINT closeMessage = WM_APP + 1;
constexpr UINT_PTR retryTimer = 1;
constexpr UINT retryMilliseconds = 20;
// How long closeAll() waits for closed dialogs to end; a dialog that does not end by then
// is left to the end of the process.
constexpr auto closeLimit = std::chrono::seconds(10);

// COM's own failures (a class that is not registered, say) have no text of the system's
// under Wine and not always under Windows: they are named by their number.
class DialogCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "file dialog"; }
    std::string message(int value) const override {
        char number[16];
        std::snprintf(number, sizeof(number), "0x%08lX",
                      static_cast<unsigned long>(static_cast<std::uint32_t>(value)));
        return std::string("the system's file dialog failed (") + number + ")";
    }
};

// Failures of Windows itself keep the system's text ("Invalid window handle").
std::error_code hresultError(HRESULT hr) {
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) {
        return {static_cast<int>(HRESULT_CODE(hr)), std::system_category()};
    }
    static const DialogCategory category;
    return {static_cast<int>(hr), category};
}

struct Apartment {
    HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ~Apartment() {
        if (SUCCEEDED(result)) {
            CoUninitialize();
        }
    }
};

// Close() acts only once the dialog's window exists; before that, the closer tries again
// shortly.
bool closeShownDialog(IFileDialog* dialog) {
    ComPtr<IOleWindow> window;
    HWND handle = nullptr;
    if (FAILED(dialog->QueryInterface(IID_PPV_ARGS(&window))) ||
        FAILED(window->GetWindow(&handle)) || !handle) {
        return false;
    }
    dialog->Close(HRESULT_FROM_WIN32(ERROR_CANCELLED));
    return true;
}

LRESULT CALLBACK closerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == closeMessage || (message == WM_TIMER && wParam == retryTimer)) {
        auto* dialog = reinterpret_cast<IFileDialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (dialog && closeShownDialog(dialog)) {
            KillTimer(window, retryTimer);
        } else {
            SetTimer(window, retryTimer, retryMilliseconds, nullptr);
        }
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

const wchar_t* closerClass() {
    static const wchar_t* const name = [] {
        WNDCLASSEXW description{};
        description.cbSize = sizeof(description);
        description.lpfnWndProc = closerProcedure;
        description.hInstance = GetModuleHandleW(nullptr);
        description.lpszClassName = L"FerrovaneFileDialogCloser";
        return RegisterClassExW(&description) ? description.lpszClassName : nullptr;
    }();
    return name;
}

// The message-only window through which another thread closes the dialog.
struct Closer {
    HWND window = nullptr;
    explicit Closer(IFileDialog* dialog) {
        if (const wchar_t* name = closerClass()) {
            window = CreateWindowExW(0, name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     GetModuleHandleW(nullptr), nullptr);
        }
        if (window) {
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(dialog));
        }
    }
    ~Closer() {
        if (window) {
            DestroyWindow(window);
        }
    }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
};

// Waits for the event while handling the calling thread's messages, until the deadline.
bool waitHandlingMessages(HANDLE event, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto wait = static_cast<DWORD>(std::max<long long>(left.count(), 0));
        const DWORD woken = MsgWaitForMultipleObjects(1, &event, FALSE, wait, QS_ALLINPUT);
        if (woken == WAIT_OBJECT_0) {
            return true;
        }
        if (woken != WAIT_OBJECT_0 + 1) {
            return false; // timed out or failed
        }
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

// One shown dialog.
struct Running {
    std::uint64_t number = 0;
    HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr); // set as the thread ends
    std::thread thread;
    std::mutex mutex;
    bool dismissed = false; // guarded by mutex
    HWND closer = nullptr;  // guarded by mutex: set while the dialog is shown

    Running() = default;
    ~Running() {
        if (ended) {
            CloseHandle(ended);
        }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    void requestClose() {
        std::lock_guard lock(mutex);
        dismissed = true;
        if (closer) {
            PostMessageW(closer, closeMessage, 0, 0);
        }
    }
    bool hasEnded() const { return WaitForSingleObject(ended, 0) == WAIT_OBJECT_0; }
};

// The id of the open dialog's one control of ours, the folder button.
constexpr DWORD folderButtonId = 1;

// Hears the folder button of an open dialog: the press is noted and the file dialog
// closed, so that the folder dialog can follow it. Lives on the stack of the dialog's
// thread, advised for as long as the dialog is shown, so COM's counting never frees it.
class FolderButtonEvents final : public IFileDialogEvents, public IFileDialogControlEvents {
public:
    bool pressed = false;

    IFACEMETHODIMP QueryInterface(REFIID id, void** object) override {
        if (id == IID_IUnknown || id == IID_IFileDialogEvents) {
            *object = static_cast<IFileDialogEvents*>(this);
        } else if (id == IID_IFileDialogControlEvents) {
            *object = static_cast<IFileDialogControlEvents*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return 2; }
    IFACEMETHODIMP_(ULONG) Release() override { return 1; }

    IFACEMETHODIMP OnButtonClicked(IFileDialogCustomize* customize, DWORD control) override {
        ComPtr<IFileDialog> dialog;
        if (control == folderButtonId &&
            SUCCEEDED(customize->QueryInterface(IID_PPV_ARGS(&dialog)))) {
            pressed = true;
            dialog->Close(HRESULT_FROM_WIN32(ERROR_CANCELLED));
        }
        return S_OK;
    }
    IFACEMETHODIMP OnItemSelected(IFileDialogCustomize*, DWORD, DWORD) override { return S_OK; }
    IFACEMETHODIMP OnCheckButtonToggled(IFileDialogCustomize*, DWORD, BOOL) override {
        return S_OK;
    }
    IFACEMETHODIMP OnControlActivating(IFileDialogCustomize*, DWORD) override { return S_OK; }

    // Every event of the dialog itself is left to its default (E_NOTIMPL).
    IFACEMETHODIMP OnFileOk(IFileDialog*) override { return E_NOTIMPL; }
    IFACEMETHODIMP OnFolderChanging(IFileDialog*, IShellItem*) override { return E_NOTIMPL; }
    IFACEMETHODIMP OnFolderChange(IFileDialog*) override { return E_NOTIMPL; }
    IFACEMETHODIMP OnSelectionChange(IFileDialog*) override { return E_NOTIMPL; }
    IFACEMETHODIMP OnShareViolation(IFileDialog*, IShellItem*,
                                    FDE_SHAREVIOLATION_RESPONSE*) override {
        return E_NOTIMPL;
    }
    IFACEMETHODIMP OnTypeChange(IFileDialog*) override { return E_NOTIMPL; }
    IFACEMETHODIMP OnOverwrite(IFileDialog*, IShellItem*, FDE_OVERWRITE_RESPONSE*) override {
        return E_NOTIMPL;
    }
};

// Advises the events for the dialog's life on this stack.
struct Advised {
    IFileDialog* dialog;
    DWORD cookie = 0;
    HRESULT result;
    Advised(IFileDialog* shown, IFileDialogEvents* events)
        : dialog(shown), result(shown->Advise(events, &cookie)) {}
    ~Advised() {
        if (SUCCEEDED(result)) {
            dialog->Unadvise(cookie);
        }
    }
    Advised(const Advised&) = delete;
    Advised& operator=(const Advised&) = delete;
};

struct MadeDialog {
    ComPtr<IFileDialog> dialog;
    HRESULT result = S_OK;
};

// A save, open or folder dialog with our options, starting in `folder` when it takes it.
MadeDialog makeDialog(bool save, bool pickFolders, IShellItem* folder) {
    MadeDialog made;
    made.result = CoCreateInstance(save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog, nullptr,
                                   CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&made.dialog));
    if (FAILED(made.result)) {
        return made;
    }
    FILEOPENDIALOGOPTIONS options = 0;
    made.result = made.dialog->GetOptions(&options);
    // FOS_NOCHANGEDIR: otherwise the dialog makes the chosen folder the process's current
    // one. The save dialog asks itself before replacing a file.
    options |= FOS_PATHMUSTEXIST | FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
    if (save) {
        options |= FOS_OVERWRITEPROMPT | FOS_NOREADONLYRETURN;
    } else {
        options |= pickFolders ? FOS_PICKFOLDERS : FOS_FILEMUSTEXIST;
    }
    if (SUCCEEDED(made.result)) {
        made.result = made.dialog->SetOptions(options);
    }
    // A start folder the dialog does not take leaves it at its own choice.
    if (SUCCEEDED(made.result) && folder) {
        made.dialog->SetFolder(folder);
    }
    return made;
}

// Shows the dialog over the owner until the user answers or it is closed from outside;
// a dismissed Running shows nothing.
SystemFileDialogAnswer showMade(Running& running, HWND owner, IFileDialog* dialog) {
    const Closer closer(dialog);
    if (!closer.window) {
        return {{}, hresultError(HRESULT_FROM_WIN32(GetLastError()))};
    }
    {
        std::lock_guard lock(running.mutex);
        if (running.dismissed) {
            return {};
        }
        running.closer = closer.window;
    }
    HRESULT hr = dialog->Show(owner);
    {
        std::lock_guard lock(running.mutex);
        running.closer = nullptr;
    }
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
        return {};
    }
    ComPtr<IShellItem> item;
    if (SUCCEEDED(hr)) {
        hr = dialog->GetResult(&item);
    }
    PWSTR path = nullptr;
    if (SUCCEEDED(hr)) {
        hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
    }
    if (FAILED(hr)) {
        return {{}, hresultError(hr)};
    }
    SystemFileDialogAnswer answer{std::filesystem::path(path), {}};
    CoTaskMemFree(path);
    return answer;
}

// The file dialog with the folder button; after a press, the folder dialog, starting
// where the file dialog was. A dialog that takes no button of ours (a system without
// IFileDialogCustomize) is shown without it, for files alone, rather than not at all.
SystemFileDialogAnswer showWithFolderChoice(Running& running, HWND owner, IFileDialog* dialog) {
    FolderButtonEvents events;
    SystemFileDialogAnswer answer;
    ComPtr<IShellItem> reached;
    {
        const Advised advised(dialog, &events);
        ComPtr<IFileDialogCustomize> customize;
        HRESULT hr = advised.result;
        if (SUCCEEDED(hr)) {
            hr = dialog->QueryInterface(IID_PPV_ARGS(&customize));
        }
        if (SUCCEEDED(hr)) {
            hr = customize->AddPushButton(folderButtonId, folderInsteadButton);
        }
        answer = showMade(running, owner, dialog);
        if (events.pressed) {
            dialog->GetFolder(&reached);
        }
    }
    if (!events.pressed) {
        return answer;
    }
    const auto folderDialog = makeDialog(false, true, reached.Get());
    if (FAILED(folderDialog.result)) {
        return {{}, hresultError(folderDialog.result)};
    }
    answer = showMade(running, owner, folderDialog.dialog.Get());
    answer.folder = !answer.path.empty();
    return answer;
}

SystemFileDialogAnswer showDialog(Running& running, HWND owner,
                                  const SystemFileDialogRequest& request) {
    const Apartment apartment;
    if (FAILED(apartment.result)) {
        return {{}, hresultError(apartment.result)};
    }
    ComPtr<IShellItem> folder;
    if (!request.folder.empty() && FAILED(SHCreateItemFromParsingName(
                                       request.folder.c_str(), nullptr, IID_PPV_ARGS(&folder)))) {
        folder.Reset();
    }
    const auto made = makeDialog(request.save, false, folder.Get());
    if (FAILED(made.result)) {
        return {{}, hresultError(made.result)};
    }
    // A name the dialog does not take leaves it at its own choice.
    if (request.save && !request.fileName.empty()) {
        made.dialog->SetFileName(request.fileName.c_str());
    }
    if (!request.save && request.folderChoice) {
        return showWithFolderChoice(running, owner, made.dialog.Get());
    }
    return showMade(running, owner, made.dialog.Get());
}

} // namespace

struct SystemFileDialogs::State {
    std::mutex mutex;
    void* owner = nullptr; // guarded by mutex, as the rest
    std::uint64_t last = 0;
    std::vector<std::shared_ptr<Running>> running;
};

SystemFileDialogs::SystemFileDialogs() : state_(std::make_unique<State>()) {}

SystemFileDialogs::~SystemFileDialogs() {
    (void)closeAll();
}

void SystemFileDialogs::setOwner(void* owner) {
    std::lock_guard lock(state_->mutex);
    state_->owner = owner;
}

bool SystemFileDialogs::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->owner != nullptr;
}

std::uint64_t SystemFileDialogs::start(const SystemFileDialogRequest& request, const Done& done) {
    std::lock_guard lock(state_->mutex);
    if (!state_->owner) {
        return 0;
    }
    // Dialogs that have ended are joined here, at once: their threads are done.
    std::erase_if(state_->running, [](const std::shared_ptr<Running>& running) {
        if (!running->hasEnded()) {
            return false;
        }
        running->thread.join();
        return true;
    });
    auto running = std::make_shared<Running>();
    if (!running->ended) {
        return 0;
    }
    running->number = ++state_->last;
    try {
        running->thread =
            std::thread([running, owner = static_cast<HWND>(state_->owner), request, done] {
                auto answer = showDialog(*running, owner, request);
                bool dismissed = false;
                {
                    std::lock_guard lock(running->mutex);
                    dismissed = running->dismissed;
                }
                if (!dismissed) {
                    done(std::move(answer));
                }
                SetEvent(running->ended);
            });
    } catch (const std::system_error&) {
        return 0; // no thread: the toolkit's own dialog is shown instead
    }
    state_->running.push_back(running);
    return running->number;
}

void SystemFileDialogs::dismiss(std::uint64_t number) {
    std::lock_guard lock(state_->mutex);
    auto& running = state_->running;
    auto it = std::find_if(running.begin(), running.end(),
                           [number](const auto& dialog) { return dialog->number == number; });
    if (it != running.end()) {
        (*it)->requestClose();
    }
}

bool SystemFileDialogs::closeAll() {
    std::vector<std::shared_ptr<Running>> running;
    {
        std::lock_guard lock(state_->mutex);
        state_->owner = nullptr;
        running.swap(state_->running);
    }
    for (auto& dialog : running) {
        dialog->requestClose();
    }
    const auto deadline = std::chrono::steady_clock::now() + closeLimit;
    bool ended = true;
    for (auto& dialog : running) {
        if (waitHandlingMessages(dialog->ended, deadline)) {
            dialog->thread.join();
        } else {
            dialog->thread.detach();
            ended = false;
        }
    }
    return ended;
}

} // namespace toolkit::detail
