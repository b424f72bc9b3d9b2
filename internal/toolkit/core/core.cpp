/*
 * Counts changes and wakes the draw loop through a hook that is empty while no loop runs.
 */
#include "toolkit/core/core.hpp"

#include <utility>

namespace toolkit::detail {

void Core::changed() {
    // Raised before the wake-up, so the woken loop finds a new revision and redraws.
    revision_.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard lock(wakerMutex_);
    if (waker_) {
        waker_();
    }
}

// Waits for a waker call in progress, so after setWaker(nullptr) returns the old waker no longer
// runs. The waker is called under this same lock and must not call setWaker() or changed().
void Core::setWaker(std::function<void()> waker) {
    std::lock_guard lock(wakerMutex_);
    waker_ = std::move(waker);
}

} // namespace toolkit::detail
