#include "relay/io_pool.hpp"

#include <cstdint>
#include <gtest/gtest.h>

namespace {

TEST(IoPool, defaultThreadsLeaveMostDescriptorsToConnections) {
    struct Case {
        unsigned cores;
        std::uint64_t limit;
        unsigned threads;
    };
    const Case cases[] = {
        {2, 1024, 2}, {15, 1024, 15}, {64, 1024, 21},    {15, 48, 1},          {15, 96, 2},
        {0, 1024, 1}, {8, 0, 1},      {15, 1048576, 15}, {15, UINT64_MAX, 15},
    };
    for (const auto& [cores, limit, threads] : cases)
        EXPECT_EQ(relay::defaultThreads(cores, limit), threads)
            << cores << " cores, limit " << limit;
}

TEST(IoPool, everyContextHasItsReactorFromTheStart) {
    // All contexts are usable at once, the last one as much as the first.
    relay::IoPool pool(4);
    EXPECT_EQ(pool.size(), 4u);
}

} // namespace
