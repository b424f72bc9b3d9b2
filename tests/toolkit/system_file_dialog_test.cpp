// The system's file dialogs on Windows, which need a screen (under Wine, Xvfb through
// tests/wine/with_display.py). Over a window of the test's own: modal (the owner is
// disabled while one is open and enabled again after), and closed from code without an
// answer, on the dialog's own thread, while the owner's thread keeps handling its
// messages. Over the toolkit's shown window: the file dialogs are the system's, a cancel
// there hands over nothing and no error, an answer from code closes the system's dialog
// too, and a window that closes takes the dialog with it and drops the callback. An open
// dialog that may choose a folder still hands over a chosen file (and for a cancel,
// nothing), and its folder button leads to the folder dialog, whose folder (a name beyond
// ASCII) goes to the folder callback and whose cancel hands over nothing and no error.
// (Wine's dialogs do not reach folders past 260 characters, so such paths are tested where
// the program takes them: the archive's plan.)
// The client's window tests drive these dialogs with real input.
#include "platform/utf8_path.hpp"
#include "support/temp_dir.hpp"
#include "toolkit/app.hpp"
#include "toolkit/dialogs.hpp"
#include "toolkit/system_file_dialog.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <windows.h>

namespace {

using toolkit::detail::SystemFileDialogAnswer;
using toolkit::detail::SystemFileDialogs;

constexpr auto limit = std::chrono::seconds(60);

struct OwnerWindow {
    HWND handle = CreateWindowExW(0, L"STATIC", L"owner", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ~OwnerWindow() {
        if (handle) {
            DestroyWindow(handle);
        }
    }
};

// Handles the owner thread's messages until the condition holds or the limit passes.
template <class Condition> bool pumpUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

TEST(SystemFileDialogs, noneWithoutAnOwner) {
    SystemFileDialogs dialogs;
    EXPECT_FALSE(dialogs.available());
    EXPECT_EQ(dialogs.start({}, [](SystemFileDialogAnswer) {}), 0u);
}

TEST(SystemFileDialogs, anOpenDialogHoldsItsOwnerDisabledAndClosesWithoutAnAnswer) {
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save ? "save" : "open");
        OwnerWindow owner;
        ASSERT_NE(owner.handle, nullptr);
        SystemFileDialogs dialogs;
        dialogs.setOwner(owner.handle);
        ASSERT_TRUE(dialogs.available());
        std::atomic<bool> answered{false};
        const auto number =
            dialogs.start({save, std::filesystem::temp_directory_path(), save ? L"notes.txt" : L""},
                          [&](SystemFileDialogAnswer) { answered = true; });
        ASSERT_NE(number, 0u);
        ASSERT_TRUE(pumpUntil([&] { return answered || !IsWindowEnabled(owner.handle); }))
            << "the owner was never disabled";
        ASSERT_FALSE(answered) << "the dialog answered by itself";

        // A dismissed dialog goes without an answer; closeAll() then finds it gone.
        dialogs.dismiss(number);
        ASSERT_TRUE(pumpUntil([&] { return IsWindowEnabled(owner.handle) != FALSE; }))
            << "the owner stayed disabled";
        dialogs.closeAll();
        EXPECT_FALSE(answered);
        EXPECT_FALSE(dialogs.available());
    }
}

TEST(SystemFileDialogs, closeAllEndsOpenDialogsWhileHandlingTheOwnersMessages) {
    OwnerWindow owner;
    ASSERT_NE(owner.handle, nullptr);
    SystemFileDialogs dialogs;
    dialogs.setOwner(owner.handle);
    std::atomic<int> answers{0};
    ASSERT_NE(dialogs.start({}, [&](SystemFileDialogAnswer) { ++answers; }), 0u);
    ASSERT_TRUE(pumpUntil([&] { return !IsWindowEnabled(owner.handle); }));
    // The dialog enables its owner through this thread's messages as it ends.
    EXPECT_TRUE(dialogs.closeAll()) << "closeAll() gave up waiting";
    EXPECT_TRUE(IsWindowEnabled(owner.handle));
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(dialogs.start({}, [](SystemFileDialogAnswer) {}), 0u) << "a dialog after closeAll()";
}

// The system's dialog over this owner, or null.
HWND dialogOver(HWND owner) {
    struct Search {
        HWND owner;
        HWND found = nullptr;
    } search{owner};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto& search = *reinterpret_cast<Search*>(context);
            if (GetWindow(window, GW_OWNER) == search.owner && IsWindowVisible(window)) {
                search.found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

template <class Condition> bool waitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Answer {
    std::mutex mutex;
    int calls = 0;
    bool file = false;
    std::error_code error;
    bool onEventThread = false;
};

class ShownWindow : public ::testing::Test {
protected:
    // Shows the window on this thread, runs the body on another once the window is there,
    // then closes the window.
    void whileShown(const std::function<void()>& body) {
        std::thread driver([&] {
            if (waitUntil([&] { return window.nativeHandle() != nullptr; })) {
                body();
            } else {
                ADD_FAILURE() << "the window was never shown";
            }
            window.close();
        });
        const auto error = window.showAndRun();
        driver.join();
        ASSERT_FALSE(error) << error.message();
        app.waitIdle();
    }

    template <class File> auto recordInto(Answer& answer) {
        return [this, &answer](std::unique_ptr<File> file, std::error_code error) {
            std::lock_guard lock(answer.mutex);
            ++answer.calls;
            answer.file = file != nullptr;
            answer.error = error;
            answer.onEventThread = app.onEventThread();
        };
    }

    static int calls(Answer& answer) {
        std::lock_guard lock(answer.mutex);
        return answer.calls;
    }

    toolkit::App app;
    toolkit::Window& window = app.newWindow("Ferrovane");
};

TEST_F(ShownWindow, aCancelInTheSystemsOpenDialogHandsOverNothingAndNoError) {
    Answer answer;
    whileShown([&] {
        const auto owner = static_cast<HWND>(window.nativeHandle());
        auto dialog = toolkit::showFileOpen(window, recordInto<toolkit::FileReader>(answer),
                                            std::filesystem::temp_directory_path());
        EXPECT_TRUE(dialog->systemPresented());
        HWND shown = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (shown = dialogOver(owner)) != nullptr; }))
            << "no system dialog over the window";
        EXPECT_FALSE(IsWindowEnabled(owner));
        EXPECT_EQ(window.topDialog(), dialog);        // the model stays on the stack
        PostMessageW(shown, WM_COMMAND, IDCANCEL, 0); // as Escape or the Cancel button
        ASSERT_TRUE(waitUntil([&] { return calls(answer) > 0; }));
        EXPECT_FALSE(dialog->isOpen());
        EXPECT_TRUE(waitUntil([&] { return IsWindowEnabled(owner) != FALSE; }));
    });
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.file);
    EXPECT_FALSE(answer.error);
    EXPECT_TRUE(answer.onEventThread);
}

TEST_F(ShownWindow, aSaveDialogAnsweredFromCodeClosesTheSystemsDialog) {
    Answer answer;
    whileShown([&] {
        const auto owner = static_cast<HWND>(window.nativeHandle());
        auto dialog = toolkit::showFileSave(window, recordInto<toolkit::FileWriter>(answer),
                                            std::filesystem::temp_directory_path(), "notes.txt");
        ASSERT_TRUE(waitUntil([&] { return dialogOver(owner) != nullptr; }));
        dialog->cancel();
        EXPECT_TRUE(waitUntil([&] { return dialogOver(owner) == nullptr; }))
            << "the system's dialog stayed open";
        EXPECT_TRUE(waitUntil([&] { return IsWindowEnabled(owner) != FALSE; }));
    });
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.file);
    EXPECT_FALSE(answer.error);
}

// Run with the system's dialog library refused (FERROVANE_DIALOGS_REFUSED is set then):
// the dialog cannot be made, and its callback hears why.
TEST_F(ShownWindow, aSystemDialogThatCannotBeMadeHandsOverItsError) {
    if (!std::getenv("FERROVANE_DIALOGS_REFUSED")) {
        GTEST_SKIP() << "runs with comdlg32 refused";
    }
    Answer answer;
    whileShown([&] {
        auto dialog = toolkit::showFileSave(window, recordInto<toolkit::FileWriter>(answer),
                                            std::filesystem::temp_directory_path(), "notes.txt");
        ASSERT_TRUE(waitUntil([&] { return calls(answer) > 0; }));
        EXPECT_FALSE(dialog->isOpen());
        EXPECT_TRUE(window.dialogs().empty());
    });
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.file);
    EXPECT_TRUE(answer.error);
    EXPECT_TRUE(answer.onEventThread);
    std::printf("the refused dialog's error: %s\n", answer.error.message().c_str());
}

TEST_F(ShownWindow, closingTheWindowClosesTheSystemsDialogAndDropsTheCallback) {
    Answer answer;
    std::shared_ptr<toolkit::FileDialog> dialog;
    whileShown([&] {
        dialog = toolkit::showFileOpen(window, recordInto<toolkit::FileReader>(answer));
        const auto owner = static_cast<HWND>(window.nativeHandle());
        ASSERT_TRUE(waitUntil([&] { return dialogOver(owner) != nullptr; }));
    }); // closes the window with the dialog open
    EXPECT_EQ(answer.calls, 0);
    EXPECT_FALSE(dialog->isOpen());
    EXPECT_TRUE(window.dialogs().empty());
}

// The window of the given class and text among the dialog's descendants, or null.
HWND childOf(HWND dialog, const wchar_t* className, const wchar_t* text) {
    struct Search {
        const wchar_t* className;
        const wchar_t* text;
        HWND found = nullptr;
    } search{className, text};
    EnumChildWindows(
        dialog,
        [](HWND window, LPARAM context) -> BOOL {
            auto& search = *reinterpret_cast<Search*>(context);
            wchar_t name[64] = {};
            wchar_t shown[128] = {};
            GetClassNameW(window, name, 64);
            GetWindowTextW(window, shown, 128);
            if (_wcsicmp(name, search.className) == 0 && std::wstring(shown) == search.text &&
                IsWindowVisible(window)) {
                search.found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Types a name into the field the dialog gave the focus (its file name field) and presses
// Enter, as the dialog's default button.
void typeAndAccept(HWND dialog, const std::filesystem::path& path) {
    GUITHREADINFO focus{};
    focus.cbSize = sizeof(focus);
    ASSERT_TRUE(waitUntil([&] {
        return GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &focus) &&
               focus.hwndFocus && IsChild(dialog, focus.hwndFocus);
    })) << "no field of the dialog has the focus";
    SendMessageW(focus.hwndFocus, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
}

struct Chosen {
    std::mutex mutex;
    int fileCalls = 0;
    std::filesystem::path file;
    std::error_code error;
    int folderCalls = 0;
    std::filesystem::path folder;
};

enum class Step { fileInTheFirst, cancelInTheFirst, folderInTheSecond, cancelInTheSecond };

class FolderButton : public ShownWindow, public ::testing::WithParamInterface<Step> {};

TEST_P(FolderButton, handsOverAFileOrAFolderOrNothing) {
    const testsupport::TempDir temp;
    const auto file = temp.write(platform::pathFromUtf8("Grüße aus Köln.txt"), "Ferrovane");
    const auto named = temp.path() / platform::pathFromUtf8("Ordner – Прага 東京");
    std::filesystem::create_directory(named);
    const Step step = GetParam();
    const std::filesystem::path path = step == Step::fileInTheFirst      ? file
                                       : step == Step::folderInTheSecond ? named
                                                                         : std::filesystem::path();
    Chosen chosen;
    whileShown([&] {
        const auto owner = static_cast<HWND>(window.nativeHandle());
        auto dialog = toolkit::showFileOpen(
            window,
            [&](std::unique_ptr<toolkit::FileReader> reader, std::error_code error) {
                std::lock_guard lock(chosen.mutex);
                ++chosen.fileCalls;
                chosen.file = reader ? reader->path() : std::filesystem::path();
                chosen.error = error;
            },
            [&](const std::filesystem::path& folder) {
                std::lock_guard lock(chosen.mutex);
                ++chosen.folderCalls;
                chosen.folder = folder;
            },
            path.empty() ? temp.path() : path.parent_path());
        HWND first = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (first = dialogOver(owner)) != nullptr; }));
        HWND button = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            return (button = childOf(first, L"Button", toolkit::detail::folderInsteadButton)) !=
                   nullptr;
        })) << "no folder button in the open dialog";
        if (step == Step::fileInTheFirst) {
            typeAndAccept(first, path.filename());
        } else if (step == Step::cancelInTheFirst) {
            PostMessageW(first, WM_COMMAND, IDCANCEL, 0);
        } else {
            PostMessageW(button, BM_CLICK, 0, 0);
            HWND second = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                second = dialogOver(owner);
                return second && second != first && !IsWindow(first);
            })) << "no folder dialog after the file dialog";
            EXPECT_FALSE(IsWindowEnabled(owner));
            if (step == Step::cancelInTheSecond) {
                PostMessageW(second, WM_COMMAND, IDCANCEL, 0);
            } else {
                typeAndAccept(second, path.filename());
            }
        }
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(chosen.mutex);
            return chosen.fileCalls + chosen.folderCalls > 0;
        })) << "no answer";
        EXPECT_FALSE(dialog->isOpen());
        EXPECT_TRUE(waitUntil([&] { return IsWindowEnabled(owner) != FALSE; }));
    });
    std::lock_guard lock(chosen.mutex);
    EXPECT_FALSE(chosen.error) << chosen.error.message();
    if (step == Step::fileInTheFirst) {
        EXPECT_EQ(chosen.fileCalls, 1);
        EXPECT_EQ(chosen.folderCalls, 0);
        EXPECT_EQ(platform::utf8(chosen.file), platform::utf8(path));
    } else if (step == Step::cancelInTheFirst || step == Step::cancelInTheSecond) {
        EXPECT_EQ(chosen.fileCalls, 1);
        EXPECT_EQ(chosen.folderCalls, 0);
        EXPECT_TRUE(chosen.file.empty());
    } else {
        EXPECT_EQ(chosen.fileCalls, 0);
        EXPECT_EQ(chosen.folderCalls, 1);
        EXPECT_EQ(platform::utf8(chosen.folder), platform::utf8(path));
    }
}

std::string stepName(const ::testing::TestParamInfo<Step>& info) {
    switch (info.param) {
    case Step::fileInTheFirst:
        return "aFileInTheFileDialog";
    case Step::cancelInTheFirst:
        return "aCancelInTheFileDialog";
    case Step::folderInTheSecond:
        return "aFolderNamedBeyondAscii";
    case Step::cancelInTheSecond:
        break;
    }
    return "aCancelInTheFolderDialog";
}

INSTANTIATE_TEST_SUITE_P(SystemDialogs, FolderButton,
                         ::testing::Values(Step::fileInTheFirst, Step::cancelInTheFirst,
                                           Step::folderInTheSecond, Step::cancelInTheSecond),
                         stepName);

} // namespace
