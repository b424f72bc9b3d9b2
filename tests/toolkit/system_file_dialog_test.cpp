// The system's file dialogs on Windows, which need a screen (under Wine, Xvfb through
// tests/wine/with_display.py). Over a window of the test's own: modal (the owner is
// disabled while one is open and enabled again after), and closed from code without an
// answer, on the dialog's own thread, while the owner's thread keeps handling its
// messages. Over the toolkit's shown window: the file dialogs are the system's, a cancel
// there hands over nothing and no error, an answer from code closes the system's dialog
// too, and a window that closes takes the dialog with it and drops the callback.
// The client's window tests drive these dialogs with real input.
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

} // namespace
