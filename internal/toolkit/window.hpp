// The application's one window: title, content, size, and the show-and-run loop. The
// window also holds the stack of open dialogs, drawn modal over the content.
// Everything here may be called from any thread except showAndRun(), which belongs to the
// main thread (a rule of GLFW and of the platforms beneath it).
#pragma once

#include "toolkit/geometry.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace toolkit {

class App;
class Dialog;
class Widget;

namespace detail {
class Core;
class Painter;
class Backend;
class SystemFileDialogs;
} // namespace detail

class Window {
public:
    Window(App& app, std::shared_ptr<detail::Core> core, std::string title);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    App& app() const { return app_; }

    std::string title() const;
    void setTitle(std::string title);

    std::shared_ptr<Widget> content() const;
    void setContent(std::shared_ptr<Widget> content);

    // The content area's size in device-independent units: the size the window is first
    // shown with, and later the size the user gave it.
    Size size() const;
    void resize(Size size);

    bool resizable() const;
    void setResizable(bool resizable);

    // Shows the window and runs the draw loop on the calling thread, which must be the
    // main thread, until the window is closed. Dialogs still open then are dropped
    // without their callbacks; those the system shows are closed first.
    std::error_code showAndRun();

    // Asks the running loop to close the window; from any thread.
    void close();

    bool isShown() const;

    // The system's handle of the shown window (an HWND on Windows), e.g. to see that a
    // system dialog holds it disabled; published once system dialogs can sit over it, null
    // while the window is not shown, and on systems whose dialogs are the toolkit's own.
    void* nativeHandle() const { return nativeHandle_.load(); }

    // After showAndRun() failed: what the windowing system itself said, when it said
    // anything (empty otherwise).
    std::string failureDetail() const;

    // The open dialogs, bottom to top.
    std::vector<std::shared_ptr<Dialog>> dialogs() const;
    std::shared_ptr<Dialog> topDialog() const;

    // Queued on the event thread once the window's first frame is on the screen.
    void setOnShown(std::function<void()> onShown);

    // Files dropped onto the window, e.g. from a file manager: the handler runs on the
    // event thread, like a tap handler, with the paths in the order they came. Drops
    // arrive while a modal dialog is open too; whether to take them then is the
    // application's choice. Without a handler a drop does nothing.
    void setOnDrop(std::function<void(std::vector<std::filesystem::path>)> onDrop);

    // Queues the drop handler set at this moment with these paths; from any thread. The
    // platform calls it for a real drop; tests may call it to stand in for one. An empty
    // list is no drop and is ignored.
    void dropFiles(std::vector<std::filesystem::path> paths);

private:
    friend class Dialog;
    friend class FileDialog;
    friend class detail::Painter;
    friend class detail::Backend;

    detail::SystemFileDialogs& systemFileDialogs() const { return *systemFileDialogs_; }

    App& app_;
    std::shared_ptr<detail::Core> core_;
    // Guarded by the core's lock.
    std::string title_;
    std::shared_ptr<Widget> content_;
    Size size_{640, 480};
    bool resizable_ = true;
    bool shown_ = false;
    std::vector<std::shared_ptr<Dialog>> dialogs_;
    std::function<void()> onShown_;
    std::function<void(std::vector<std::filesystem::path>)> onDrop_;
    std::atomic<bool> closeRequested_{false};
    std::atomic<void*> nativeHandle_{nullptr};
    std::unique_ptr<detail::SystemFileDialogs> systemFileDialogs_;
    std::string failureDetail_;
};

} // namespace toolkit
