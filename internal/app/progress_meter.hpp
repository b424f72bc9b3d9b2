// Follows one transfer's byte count and says when its watcher should hear of it: a
// few times a second, not for every 32 KiB block, so a window redraws at a pace
// it can afford however fast the bytes move.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace app {

struct ProgressReport {
    std::uint64_t done = 0;
    std::uint64_t total = 0;   // 0 when unknown
    double bytesPerSecond = 0; // recent rate while running, the average at the end
    std::chrono::steady_clock::duration elapsed{};
};

class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressMeter(std::uint64_t total,
                           Clock::duration interval = std::chrono::milliseconds(250),
                           Clock::time_point start = Clock::now());

    // A report when one is due: the first call after each interval.
    std::optional<ProgressReport> advance(std::uint64_t done, Clock::time_point now = Clock::now());

    // The closing report, with the average rate over the whole transfer.
    ProgressReport finish(std::uint64_t done, Clock::time_point now = Clock::now()) const;

    void setTotal(std::uint64_t total) { total_ = total; }

    // A transfer that resumes: `done` bytes were there before it started, so they
    // count in every report's `done` but in no rate.
    void startAt(std::uint64_t done) { base_ = lastDone_ = done; }

private:
    std::uint64_t total_;
    Clock::duration interval_;
    Clock::time_point start_;
    Clock::time_point last_;
    std::uint64_t base_ = 0;
    std::uint64_t lastDone_ = 0;
    double rate_ = -1; // smoothed bytes per second; negative until the first report
};

} // namespace app
