// The Range header of a resumed download: one form only, "bytes=<N>-".
#include "relay/resume_range.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RelayResumeRange, takesOnlyOneRangeFromAnOffsetToTheEnd) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"bytes=1-", 1},
        {"bytes=0-", 0}, // read, and refused by the rule that N is inside the file
        {"bytes=4294967296-", 4294967296},
        {"bytes=9999999999999999999-", 9999999999999999999u},
        {"bytes=10000000000000000000-", std::nullopt}, // 20 digits
        {"bytes=-", std::nullopt},
        {"bytes=-5", std::nullopt},
        {"bytes=1-2", std::nullopt},
        {"bytes=1-,5-", std::nullopt},
        {"bytes=1-2,4-", std::nullopt},
        {"bytes= 1-", std::nullopt},
        {"bytes=1 -", std::nullopt},
        {"bytes=+1-", std::nullopt},
        {"bytes=0x1-", std::nullopt},
        {"Bytes=1-", std::nullopt},
        {"items=1-", std::nullopt},
        {"bytes 1-", std::nullopt},
        {"1-", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [value, from] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(relay::parseResumeRange(value), from);
    }
}

} // namespace
