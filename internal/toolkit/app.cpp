/*
 * Makes the window and the widgets around one shared Core, and passes tasks on to that Core's
 * event queue. Because they all get the same Core, they share one lock, one revision counter and
 * one event thread. The App keeps the window but no reference to the widgets it makes, so these
 * live as long as someone holds the returned pointer.
 */
#include "toolkit/app.hpp"

#include "toolkit/core/core.hpp"

namespace toolkit {

App::App() : core_(std::make_shared<detail::Core>()) {}

// Stopping waits for the running handler, unless the App is destroyed on the event thread itself,
// which cannot join itself. After that the queue ignores further posts.
App::~App() {
    // Handlers may still use the window: stop them before it goes.
    core_->events().stop();
    window_.reset();
}

// The reference stays good until the App is destroyed, because a later call changes only the title
// and never replaces the window.
Window& App::newWindow(std::string title) {
    if (!window_) {
        window_ = std::make_unique<Window>(*this, core_, std::move(title));
    } else {
        window_->setTitle(std::move(title));
    }
    return *window_;
}

std::shared_ptr<Text> App::newText(std::string text) {
    return std::make_shared<Text>(core_, std::move(text));
}

std::shared_ptr<Button> App::newButton(std::string label, std::function<void()> onTapped) {
    return std::make_shared<Button>(core_, std::move(label), std::move(onTapped));
}

std::shared_ptr<Select> App::newSelect(std::vector<std::string> options,
                                       Select::ChangeHandler onChanged) {
    return std::make_shared<Select>(core_, std::move(options), std::move(onChanged));
}

// The three entry makers differ only in the EntryKind they pass.
std::shared_ptr<Entry> App::newMultiLineEntry() {
    return std::make_shared<Entry>(core_, EntryKind::MultiLine);
}

std::shared_ptr<Entry> App::newEntry() {
    return std::make_shared<Entry>(core_, EntryKind::SingleLine);
}

std::shared_ptr<Entry> App::newPasswordEntry() {
    return std::make_shared<Entry>(core_, EntryKind::Password);
}

std::shared_ptr<Grid> App::newGrid(int columns, std::vector<std::shared_ptr<Widget>> children) {
    return std::make_shared<Grid>(core_, columns, std::move(children));
}

std::shared_ptr<VStack> App::newVStack(std::vector<std::shared_ptr<Widget>> children) {
    return std::make_shared<VStack>(core_, std::move(children));
}

std::shared_ptr<ProgressBar> App::newProgressBar() {
    return std::make_shared<ProgressBar>(core_);
}

void App::post(std::function<void()> task) {
    core_->events().post(std::move(task));
}

// Called from a handler, this returns at once without waiting, since the event thread cannot wait
// for itself.
void App::waitIdle() {
    core_->events().waitIdle();
}

bool App::onEventThread() const {
    return core_->events().onEventThread();
}

} // namespace toolkit
