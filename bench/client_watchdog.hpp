// Closes the clients it watches once its limit has passed, so that a benchmark
// waiting for a message that never comes (ReadMessage has no limit of its own)
// fails and reports instead of hanging; downloads given cancelFlag() stop too.
#pragma once

#include "app/client.hpp"
#include "later.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace benchsupport {

class ClientWatchdog {
public:
    explicit ClientWatchdog(std::chrono::seconds limit);
    // Stops watching; closes nothing.
    ~ClientWatchdog();
    ClientWatchdog(const ClientWatchdog&) = delete;
    ClientWatchdog& operator=(const ClientWatchdog&) = delete;

    // Kept alive as long as the watchdog, which may close it any time.
    void watch(std::shared_ptr<app::Client> client);
    const std::atomic<bool>* cancelFlag() const { return &fired_; }
    bool fired() const { return fired_; }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<app::Client>> clients_;
    std::atomic<bool> fired_{false};
    Later timer_; // last: it may act once the rest is made
};

} // namespace benchsupport
