#include "app/write_window.hpp"

namespace app {

WriteWindow::WriteWindow(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

std::error_code WriteWindow::waitForRoom() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->failure || state_->inFlight < limit_; });
    return state_->failure;
}

std::function<void(std::error_code)> WriteWindow::start(std::uint64_t bytes) {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->inFlight;
    }
    return [state = state_, bytes](std::error_code ec) {
        {
            std::lock_guard lock(state->mutex);
            --state->inFlight;
            if (ec && !state->failure)
                state->failure = ec;
            else if (!ec)
                state->bytesDone += bytes;
        }
        state->changed.notify_all();
    };
}

std::error_code WriteWindow::drain() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->inFlight == 0; });
    return state_->failure;
}

std::uint64_t WriteWindow::bytesDone() const {
    std::lock_guard lock(state_->mutex);
    return state_->bytesDone;
}

} // namespace app
