// State shared by an application's widgets, window and dialogs: the one lock that guards
// all of their state, the event thread, and the hook that wakes the draw loop.
// One lock for everything keeps each change whole and lets a frame read one consistent
// snapshot; setters hold it only for a copy, the draw loop only while it builds a frame.
#pragma once

#include "toolkit/core/event_queue.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace toolkit::detail {

class Core {
public:
    std::mutex& mutex() { return mutex_; }
    EventQueue& events() { return events_; }

    // Records a change and wakes the draw loop. Call it after releasing mutex().
    void changed();

    // Grows with every change; the draw loop redraws when it moved.
    std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }

    // The draw loop installs its waker while it runs and removes it before the window goes.
    void setWaker(std::function<void()> waker);

private:
    std::mutex mutex_;
    std::atomic<std::uint64_t> revision_{0};
    std::mutex wakerMutex_;
    std::function<void()> waker_;
    EventQueue events_; // last: its thread stops first
};

} // namespace toolkit::detail
