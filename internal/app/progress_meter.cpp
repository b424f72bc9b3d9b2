/*
 * Turns a running byte count into occasional reports. Between reports advance() changes nothing,
 * so each new rate spans the whole gap since the last report, while finish() leaves that smoothing
 * aside and averages from the start.
 */
#include "app/progress_meter.hpp"

namespace app {

namespace {

double seconds(ProgressMeter::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

ProgressMeter::ProgressMeter(std::uint64_t total, Clock::duration interval, Clock::time_point start)
    : total_(total), interval_(interval), start_(start), last_(start) {}

std::optional<ProgressReport> ProgressMeter::advance(std::uint64_t done, Clock::time_point now) {
    if (now - last_ < interval_)
        return std::nullopt;
    // The subtraction is unsigned, so `done` must not fall below the last reported count.
    const double instant = static_cast<double>(done - lastDone_) / seconds(now - last_);
    // Half the weight on the newest interval: steady enough to read, quick to follow a stall.
    rate_ = rate_ < 0 ? instant : (rate_ + instant) / 2;
    last_ = now;
    lastDone_ = done;
    return ProgressReport{done, total_, rate_, now - start_};
}

ProgressReport ProgressMeter::finish(std::uint64_t done, Clock::time_point now) const {
    const double elapsed = seconds(now - start_);
    // Resuming at 600 and ending at 1000 after 2 s gives 200 bytes per second, not 500.
    const auto moved = static_cast<double>(done - base_);
    return ProgressReport{done, total_, elapsed > 0 ? moved / elapsed : 0, now - start_};
}

} // namespace app
