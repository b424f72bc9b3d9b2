// The chaos run's running account on standard error: one line per event, each
// with the seconds since the run began, so that a node's log lines (local time)
// can be set beside it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace benchsupport {

class ChaosJournal {
public:
    using Clock = std::chrono::steady_clock;

    ChaosJournal() = default;
    ChaosJournal(const ChaosJournal&) = delete;
    ChaosJournal& operator=(const ChaosJournal&) = delete;

    // Seconds since the run began.
    double now() const;
    // "[  12.345 s 08:41:07.123] text"
    void note(const std::string& text);

private:
    const Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
};

} // namespace benchsupport
