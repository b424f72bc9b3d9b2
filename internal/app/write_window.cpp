/*
 * Counts writes in flight under one mutex: the sender calls waitForRoom, then start for each
 * write, and drain at the end, while the handlers lower the count and wake it.
 */
#include "app/write_window.hpp"

namespace app {

WriteWindow::WriteWindow(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

std::error_code WriteWindow::waitForRoom() {
    std::unique_lock lock(state_->mutex);
    // With a limit of 8, the eighth write fills the window and the wait ends at 4; with 1 it ends
    // at 0.
    if (state_->inFlight >= limit_)
        state_->changed.wait(lock,
                             [&] { return state_->failure || state_->inFlight <= limit_ / 2; });
    return state_->failure;
}

std::function<void(std::error_code)> WriteWindow::start(std::uint64_t bytes) {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->inFlight;
    }
    return [state = state_, half = limit_ / 2, bytes](std::error_code ec) {
        bool wake = false;
        {
            std::lock_guard lock(state->mutex);
            --state->inFlight;
            if (ec && !state->failure)
                state->failure = ec;
            else if (!ec)
                state->bytesDone += bytes;
            // Above half, a success can end neither wait; drain's zero is covered by the same
            // test.
            wake = ec || state->inFlight <= half;
        }
        if (wake)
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
