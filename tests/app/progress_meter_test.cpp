/*
 * Drives a progress meter with hand-made time points instead of sleeping, so the expected rates
 * are exact quotients. advance() yields a report only once an interval has passed since the last
 * one, with a recent rate; finish() reports regardless, with the average over the whole transfer.
 */
#include "app/progress_meter.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ProgressMeter, reportsOncePerIntervalWithTheRecentRate) {
    const auto start = app::ProgressMeter::Clock::time_point{} + 1h;
    app::ProgressMeter meter(1000000, 250ms, start);
    EXPECT_FALSE(meter.advance(10000, start + 100ms)) << "too soon";
    auto first = meter.advance(25000, start + 250ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->done, 25000u);
    EXPECT_EQ(first->total, 1000000u);
    // 25000 bytes in 0.25 s.
    EXPECT_DOUBLE_EQ(first->bytesPerSecond, 100000);
    EXPECT_FALSE(meter.advance(30000, start + 400ms));
    // A stall pulls the rate down at once, by half per interval.
    auto stalled = meter.advance(25000 + 0, start + 500ms);
    ASSERT_TRUE(stalled);
    // Nothing beyond the 25000 bytes reported at 250 ms, so 100000 is halved.
    EXPECT_DOUBLE_EQ(stalled->bytesPerSecond, 50000);

    const auto last = meter.finish(1000000, start + 2s);
    EXPECT_EQ(last.done, 1000000u);
    // 1000000 bytes over 2 s, not the recent rate.
    EXPECT_DOUBLE_EQ(last.bytesPerSecond, 500000);
    EXPECT_EQ(last.elapsed, 2s);
}

TEST(ProgressMeter, aResumedTransferCountsTheBytesBeforeItInNoRate) {
    const auto start = app::ProgressMeter::Clock::time_point{} + 1h;
    app::ProgressMeter meter(1000000, 250ms, start);
    meter.startAt(900000);
    auto first = meter.advance(925000, start + 250ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->done, 925000u);
    EXPECT_DOUBLE_EQ(first->bytesPerSecond, 100000);
    const auto last = meter.finish(1000000, start + 1s);
    EXPECT_EQ(last.done, 1000000u);
    // Only the 100000 bytes after startAt(900000) count, over 1 s.
    EXPECT_DOUBLE_EQ(last.bytesPerSecond, 100000);
}

TEST(ProgressMeter, anInstantTransferHasNoRate) {
    const auto start = app::ProgressMeter::Clock::now();
    app::ProgressMeter meter(0, 250ms, start);
    // No time has passed, so the rate must be 0, not the outcome of 0 / 0.
    EXPECT_EQ(meter.finish(0, start).bytesPerSecond, 0);
}

} // namespace
