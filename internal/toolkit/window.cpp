/*
 * Holds a window's state behind the core's lock and hands the window to the backend for the length
 * of a run. Getters copy a value out under that lock; the setters for title, content, size and
 * resizability store under it and call core_->changed() only after releasing it. showAndRun()
 * brackets the run with the shown flag and drops leftover dialogs afterwards, while dropFiles()
 * passes paths to the event queue.
 */
#include "toolkit/window.hpp"

#include "toolkit/core/backend.hpp"
#include "toolkit/core/core.hpp"
#include "toolkit/dialog.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/system_file_dialog.hpp"
#include "toolkit/widget.hpp"

namespace toolkit {

Window::Window(App& app, std::shared_ptr<detail::Core> core, std::string title)
    : app_(app), core_(std::move(core)), title_(std::move(title)),
      systemFileDialogs_(std::make_unique<detail::SystemFileDialogs>()) {}

Window::~Window() = default;

std::string Window::title() const {
    std::lock_guard lock(core_->mutex());
    return title_;
}

void Window::setTitle(std::string title) {
    {
        std::lock_guard lock(core_->mutex());
        title_ = std::move(title);
    }
    core_->changed();
}

std::shared_ptr<Widget> Window::content() const {
    std::lock_guard lock(core_->mutex());
    return content_;
}

void Window::setContent(std::shared_ptr<Widget> content) {
    {
        std::lock_guard lock(core_->mutex());
        content_ = std::move(content);
    }
    core_->changed();
}

Size Window::size() const {
    std::lock_guard lock(core_->mutex());
    return size_;
}

void Window::resize(Size size) {
    {
        std::lock_guard lock(core_->mutex());
        // Each side is raised to at least 1 on its own, so 0 x 300 is stored as 1 x 300.
        size_ = Size{size.width < 1 ? 1 : size.width, size.height < 1 ? 1 : size.height};
    }
    core_->changed();
}

bool Window::resizable() const {
    std::lock_guard lock(core_->mutex());
    return resizable_;
}

void Window::setResizable(bool resizable) {
    {
        std::lock_guard lock(core_->mutex());
        resizable_ = resizable;
    }
    core_->changed();
}

std::string Window::failureDetail() const {
    std::lock_guard lock(core_->mutex());
    return failureDetail_;
}

std::error_code Window::showAndRun() {
    {
        std::lock_guard lock(core_->mutex());
        // A second call during a run ends here, before it can reset the close request or touch the
        // dialogs of the first.
        if (shown_) {
            return make_error_code(Error::already_running);
        }
        shown_ = true;
    }
    // Clears a request left from an earlier close(), which would otherwise still be set as this
    // run begins.
    closeRequested_ = false;
    auto ec = detail::Backend::run(*this);
    std::vector<std::shared_ptr<Dialog>> dropped;
    {
        std::lock_guard lock(core_->mutex());
        shown_ = false;
        // Swapping into a vector declared outside the lock's scope lets these references go only
        // when the function returns, after the lock is released.
        dropped.swap(dialogs_);
        for (auto& dialog : dropped) {
            dialog->open_ = false;
        }
    }
    core_->changed();
    return ec;
}

void Window::close() {
    closeRequested_ = true;
    core_->changed();
}

bool Window::isShown() const {
    std::lock_guard lock(core_->mutex());
    return shown_;
}

std::vector<std::shared_ptr<Dialog>> Window::dialogs() const {
    std::lock_guard lock(core_->mutex());
    return dialogs_;
}

std::shared_ptr<Dialog> Window::topDialog() const {
    std::lock_guard lock(core_->mutex());
    // The newest dialog sits at the back of the list; null when none is open.
    return dialogs_.empty() ? nullptr : dialogs_.back();
}

void Window::setOnShown(std::function<void()> onShown) {
    std::lock_guard lock(core_->mutex());
    onShown_ = std::move(onShown);
}

void Window::setOnDrop(std::function<void(std::vector<std::filesystem::path>)> onDrop) {
    std::lock_guard lock(core_->mutex());
    onDrop_ = std::move(onDrop);
}

void Window::dropFiles(std::vector<std::filesystem::path> paths) {
    if (paths.empty()) {
        return;
    }
    std::function<void(std::vector<std::filesystem::path>)> handler;
    {
        std::lock_guard lock(core_->mutex());
        // Copied under the lock but called from the queued event, so a later setOnDrop() does not
        // affect a drop already posted.
        handler = onDrop_;
    }
    if (handler) {
        core_->events().post([handler = std::move(handler), paths = std::move(paths)]() mutable {
            handler(std::move(paths));
        });
    }
}

} // namespace toolkit
