// The toolkit's event thread: a single worker that runs queued tasks one at a time, in the
// order they were posted. Tap handlers and dialog callbacks run here, never on the draw
// thread, so a handler that blocks does not freeze the window.
// Limits: a task that never returns blocks every later task and the queue's shutdown.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace toolkit {

class EventQueue {
public:
    EventQueue();
    ~EventQueue(); // same as stop()

    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Queues a task; from any thread, the event thread included. Ignored after stop().
    void post(std::function<void()> task);

    // Waits until no task is queued or running. Returns at once on the event thread itself,
    // where waiting for oneself could never end.
    void waitIdle();

    bool onEventThread() const;

    // Takes no more tasks, lets the running one finish, drops the queued ones and joins.
    void stop();

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false; // a task is executing
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id threadId_; // fixed once the constructor returns; read without the lock
};

} // namespace toolkit
