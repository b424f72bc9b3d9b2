// Summaries of a handful of rounds: the median with the range, and ratios
// taken round by round, so that a round on a busy machine weighs on both
// sides of a ratio alike.
#pragma once

#include <vector>

namespace benchsupport {

struct Spread {
    double median = 0, min = 0, max = 0;
};

// The median (the mean of the middle two for an even count), min and max;
// throws std::invalid_argument when `values` is empty.
Spread spreadOf(std::vector<double> values);

// The value at `fraction` (0..1) of the sorted values, by nearest rank: 0.5 the
// median (the lower of the middle two), 1 the largest; throws
// std::invalid_argument when `values` is empty.
double percentile(std::vector<double> values, double fraction);

// a[i] / b[i] for every round; throws std::invalid_argument when the counts differ.
std::vector<double> pairedRatios(const std::vector<double>& a, const std::vector<double>& b);

} // namespace benchsupport
