/*
 * Stamps each line with two clocks: a steady one for the time since the start, which clock changes
 * cannot disturb, and the local wall clock.
 */
#include "chaos_journal.hpp"

#include <cstdio>
#include <ctime>

namespace benchsupport {

double ChaosJournal::now() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

void ChaosJournal::note(const std::string& text) {
    // The wall clock too: the relay's log lines carry local date and time.
    const auto wall = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    // Elapsed time is read under the lock, so lines from several threads come out whole and in
    // time order.
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "[%9.3f s %s.%03lld] %s\n", now(), clock, static_cast<long long>(millis),
                 text.c_str());
}

} // namespace benchsupport
