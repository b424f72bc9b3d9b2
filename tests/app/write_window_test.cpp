// WriteWindow: how many writes may be on their way, and what a failure among
// them leaves for the writer to see.
#include "app/write_window.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using Done = std::function<void(std::error_code)>;

TEST(WriteWindow, aFullWindowWaitsUntilHalfOfItsWritesAreDone) {
    app::WriteWindow window(4);
    std::vector<Done> inFlight;
    for (int i = 0; i < 4; ++i) {
        ASSERT_FALSE(window.waitForRoom()); // room without waiting
        inFlight.push_back(window.start(10));
    }
    std::atomic<bool> gotRoom{false};
    auto waiter = std::async(std::launch::async, [&] {
        auto ec = window.waitForRoom();
        gotRoom = true;
        return ec;
    });
    // Full, then three of four in flight: the waiter cannot have passed.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    inFlight[1]({});
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_FALSE(gotRoom);
    inFlight[3]({});
    EXPECT_FALSE(waiter.get());
    EXPECT_EQ(window.bytesDone(), 20u);
    inFlight[0]({});
    inFlight[2]({});
    EXPECT_FALSE(window.drain());
    EXPECT_EQ(window.bytesDone(), 40u);
}

TEST(WriteWindow, theFirstFailureStaysAndItsBytesDoNotCount) {
    app::WriteWindow window(8);
    auto a = window.start(5);
    auto b = window.start(7);
    auto c = window.start(11);
    a({});
    b(std::make_error_code(std::errc::broken_pipe));
    c(std::make_error_code(std::errc::connection_reset)); // a later one does not replace it
    EXPECT_EQ(window.waitForRoom(), std::errc::broken_pipe);
    EXPECT_EQ(window.drain(), std::errc::broken_pipe);
    EXPECT_EQ(window.bytesDone(), 5u);
}

TEST(WriteWindow, aFailureEndsTheWaitForRoomAtOnce) {
    app::WriteWindow window(1);
    auto only = window.start(1);
    auto waiter = std::async(std::launch::async, [&] { return window.waitForRoom(); });
    only(std::make_error_code(std::errc::broken_pipe));
    EXPECT_EQ(waiter.get(), std::errc::broken_pipe);
}

TEST(WriteWindow, drainWaitsForEveryWriteAndHandlersMayOutliveTheWindow) {
    std::vector<Done> late;
    {
        app::WriteWindow window(4);
        auto first = window.start(1);
        late.push_back(window.start(2));
        auto drained = std::async(std::launch::async, [&] { return window.drain(); });
        EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        first({});
        late.back()({});
        EXPECT_FALSE(drained.get());
        late.push_back(window.start(3)); // left in flight as the window goes
    }
    late.back()(std::make_error_code(std::errc::broken_pipe)); // no one waits: harmless
}

} // namespace
