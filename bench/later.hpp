// Runs an action on a thread of its own once a time has passed, unless stopped
// first; its destructor stops it and waits for the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace benchsupport {

class Later {
public:
    Later(std::chrono::milliseconds after, std::function<void()> act)
        : thread_([this, after, act = std::move(act)](const std::stop_token& stop) {
              std::mutex m;
              std::condition_variable_any wake;
              std::unique_lock lock(m);
              wake.wait_for(lock, stop, after, [] { return false; });
              if (stop.stop_requested())
                  return;
              act();
              ran_ = true;
          }) {}
    Later(const Later&) = delete;
    Later& operator=(const Later&) = delete;

    // Stops it, if it has not acted yet, and tells whether it had.
    bool stop() {
        thread_.request_stop();
        if (thread_.joinable())
            thread_.join();
        return ran_;
    }

private:
    std::atomic<bool> ran_{false};
    std::jthread thread_; // last: the thread starts once the rest is made
};

} // namespace benchsupport
