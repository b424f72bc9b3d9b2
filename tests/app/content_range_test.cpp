/*
 * Runs app::parseContentRange over a table of Content-Range header values, where each row gives
 * the text, whether it must parse, and the first byte, last byte (inclusive) and total expected of
 * it.
 */
#include "app/content_range.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ContentRangeTest, readsTheRangeAndItsTotal) {
    using Total = std::optional<std::uint64_t>;
    const struct {
        const char* value;
        bool parsed;
        std::uint64_t first = 0, last = 0;
        Total total = std::nullopt;
    } cases[] = {
        {"bytes 100-199/200", true, 100, 199, 200},
        {"bytes 0-0/1", true, 0, 0, 1},
        {"bytes 3865470566-4294967295/4294967296", true, 3865470566, 4294967295, 4294967296},
        {"bytes 5-9/*", true, 5, 9},
        {" bytes 5-9/10\t", true, 5, 9, 10},
        {"Bytes 5-9/10", true, 5, 9, 10},
        {"bytes 05-9/10", true, 5, 9, 10},
        {"bytes */200", false},   // a 416's: no range
        {"bytes 9-5/10", false},  // ends before it begins
        {"bytes 5-10/10", false}, // past its total
        {"bytes 5-/10", false},
        {"bytes -5/10", false},
        {"bytes 5-9", false},
        {"bytes 5-9/", false},
        {"bytes +5-9/10", false},
        {"bytes 5 -9/10", false},
        {"bytes  5-9/10", false},
        {"bytes 5-9/10, 20-29/30", false},
        {"bytes 5-9/18446744073709551616", false},
        {"items 5-9/10", false},
        {"bytes5-9/10", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto range = app::parseContentRange(c.value);
        // A mismatch ends the test here, so the fields below are read only when a range was both
        // expected and found.
        ASSERT_EQ(range.has_value(), c.parsed);
        if (!range)
            continue;
        EXPECT_EQ(range->first, c.first);
        EXPECT_EQ(range->last, c.last);
        EXPECT_EQ(range->total, c.total);
    }
}

} // namespace
