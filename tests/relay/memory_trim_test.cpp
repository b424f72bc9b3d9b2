// When the relay hands freed memory back: after enough connections have ended
// since the last time, never while the count only rises or wobbles.
#include "relay/memory_trim.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(MemoryTrimmer, trimsOnceEnoughConnectionsHaveEndedSinceTheLastTrim) {
    struct Case {
        const char* name;
        std::vector<std::size_t> live; // one sweep each
        std::vector<bool> trimmed;
    };
    const Case cases[] = {
        {"rising never trims", {0, 10, 50, 100}, {false, false, false, false}},
        {"a fall short of the threshold", {100, 91, 95, 91}, {false, false, false, false}},
        {"a fall of the threshold", {100, 90}, {false, true}},
        {"a fall over several sweeps", {100, 96, 93, 90, 89}, {false, false, false, true, false}},
        {"the peak restarts after a trim",
         {100, 90, 85, 81, 80, 95, 85},
         {false, true, false, false, true, false, true}},
        {"all gone at once", {0, 1000, 0, 0}, {false, false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay::MemoryTrimmer trimmer(10);
        for (std::size_t i = 0; i < c.live.size(); ++i)
            EXPECT_EQ(trimmer.note(c.live[i]), c.trimmed[i]) << "sweep " << i;
    }
}

} // namespace
