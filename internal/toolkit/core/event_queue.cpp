#include "toolkit/core/event_queue.hpp"

#include <utility>

namespace toolkit {

EventQueue::EventQueue() {
    // run() starts by taking the lock, so it sees threadId_ set.
    std::lock_guard lock(mutex_);
    thread_ = std::thread([this] { run(); });
    threadId_ = thread_.get_id();
}

EventQueue::~EventQueue() {
    stop();
}

void EventQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void EventQueue::waitIdle() {
    if (onEventThread()) {
        return;
    }
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return (tasks_.empty() && !running_) || stopping_; });
}

bool EventQueue::onEventThread() const {
    return std::this_thread::get_id() == threadId_;
}

void EventQueue::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(tasks_);
    }
    wake_.notify_all();
    idle_.notify_all();
    if (thread_.joinable() && !onEventThread()) {
        thread_.join();
    }
    // The dropped tasks die here, outside the lock: their captures may run destructors
    // (an abandoned file writer removes its temporary file).
}

void EventQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) {
            return;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        running_ = true;
        lock.unlock();
        task();
        task = nullptr; // captures die before the queue reports idle
        lock.lock();
        running_ = false;
        if (tasks_.empty()) {
            idle_.notify_all();
        }
    }
}

} // namespace toolkit
