/*
 * Checks the benchmark statistics helpers on inputs small enough to work out by hand: median and
 * extremes, ratios taken round by round, and nearest-rank percentiles. Several samples are given
 * out of order, so a helper that relied on sorted input would fail. Empty samples and unequal
 * round counts must throw std::invalid_argument.
 */
#include "sample_stats.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using benchsupport::pairedRatios;
using benchsupport::percentile;
using benchsupport::spreadOf;

TEST(SpreadOf, OddCountTakesTheMiddleOfTheSortedValues) {
    const auto s = spreadOf({5, 1, 4, 2, 3});
    EXPECT_DOUBLE_EQ(s.median, 3);
    EXPECT_DOUBLE_EQ(s.min, 1);
    EXPECT_DOUBLE_EQ(s.max, 5);
}

TEST(SpreadOf, EvenCountAveragesTheMiddleTwo) {
    // Sorted, this is 2, 4, 8, 10, so the median is (4 + 8) / 2 = 6, a value not in the sample.
    const auto s = spreadOf({10, 2, 4, 8});
    EXPECT_DOUBLE_EQ(s.median, 6);
    EXPECT_DOUBLE_EQ(s.min, 2);
    EXPECT_DOUBLE_EQ(s.max, 10);
}

TEST(SpreadOf, OneValueIsAllThree) {
    const auto s = spreadOf({7});
    EXPECT_DOUBLE_EQ(s.median, 7);
    EXPECT_DOUBLE_EQ(s.min, 7);
    EXPECT_DOUBLE_EQ(s.max, 7);
}

TEST(SpreadOf, NoValuesIsRefused) {
    EXPECT_THROW(spreadOf({}), std::invalid_argument);
}

TEST(PairedRatios, DividesRoundByRound) {
    // The median of the ratios, not the ratio of the medians: 0.5, 2, 1.
    const auto r = pairedRatios({1, 4, 3}, {2, 2, 3});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_DOUBLE_EQ(r[0], 0.5);
    EXPECT_DOUBLE_EQ(r[1], 2);
    EXPECT_DOUBLE_EQ(r[2], 1);
    // The inputs' own medians are 3 and 2, whose ratio would be 1.5.
    EXPECT_DOUBLE_EQ(spreadOf(r).median, 1);
}

TEST(PairedRatios, DifferentRoundCountsAreRefused) {
    EXPECT_THROW(pairedRatios({1, 2}, {1}), std::invalid_argument);
}

TEST(Percentile, TakesTheNearestRankOfTheSortedValues) {
    std::vector<double> hundred;
    // Filled downwards so sorting matters; once sorted, rank k holds the value k.
    for (int v = 100; v >= 1; --v)
        hundred.push_back(v);
    const struct {
        std::vector<double> values;
        double fraction, expected;
    } cases[] = {
        {hundred, 0.5, 50},  {hundred, 0.99, 99}, {hundred, 0.991, 100},
        {hundred, 1, 100},   {hundred, 0, 1},     {hundred, 0.001, 1},
        {{3, 1, 2}, 0.5, 2}, {{20, 10}, 0.5, 10}, {{7}, 0.99, 7},
    };
    // The rank is fraction times count, rounded up and at least 1: 0.991 of 100 gives rank 100,
    // 0.5 of {20, 10} gives rank 1, which is 10.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(percentile(c.values, c.fraction), c.expected)
            << c.values.size() << " values at " << c.fraction;
}

TEST(Percentile, NoValuesIsRefused) {
    EXPECT_THROW(percentile({}, 0.5), std::invalid_argument);
}

} // namespace
