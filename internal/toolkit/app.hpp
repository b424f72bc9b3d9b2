// The application object: owns the event thread, the one window, and makes the widgets.
// Everything works without a display; only Window::showAndRun() needs one. So handler
// logic can be driven headless: tap buttons, select, edit entries, answer dialogs, then
// waitIdle() for the handlers to finish.
// Destroying the App stops the event thread: the running handler finishes, queued ones
// are dropped.
#pragma once

#include "toolkit/button.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/entry.hpp"
#include "toolkit/progress_bar.hpp"
#include "toolkit/select.hpp"
#include "toolkit/text.hpp"
#include "toolkit/window.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace toolkit {

class App {
public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The application's window, made on the first call; later calls retitle it.
    Window& newWindow(std::string title);

    std::shared_ptr<Text> newText(std::string text);
    std::shared_ptr<Button> newButton(std::string label, std::function<void()> onTapped);
    std::shared_ptr<Select> newSelect(std::vector<std::string> options,
                                      Select::ChangeHandler onChanged);
    std::shared_ptr<Entry> newMultiLineEntry();
    std::shared_ptr<Entry> newEntry();
    std::shared_ptr<Entry> newPasswordEntry();
    std::shared_ptr<Grid> newGrid(int columns, std::vector<std::shared_ptr<Widget>> children);
    std::shared_ptr<VStack> newVStack(std::vector<std::shared_ptr<Widget>> children);
    std::shared_ptr<ProgressBar> newProgressBar(); // hidden until shown

    // Runs a task on the event thread, after those queued before it.
    void post(std::function<void()> task);

    // Waits until the event thread has nothing queued or running.
    void waitIdle();

    bool onEventThread() const;

private:
    std::shared_ptr<detail::Core> core_;
    std::unique_ptr<Window> window_;
};

} // namespace toolkit
