/*
 * Reduces the figures of several rounds to a few numbers. The sorting functions work on their own
 * copies, so the caller's vectors keep the round order that pairedRatios relies on.
 */
#include "sample_stats.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace benchsupport {

Spread spreadOf(std::vector<double> values) {
    if (values.empty())
        throw std::invalid_argument("no values");
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        throw std::invalid_argument("no values");
    std::sort(values.begin(), values.end());
    // Ranks count from 1: 0.5 of 5 values gives ceil(2.5) = 3, index 2. Fraction 0 gives rank 0,
    // which the clamp lifts to 1.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::vector<double> pairedRatios(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size())
        throw std::invalid_argument("rounds differ");
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size(); ++i)
        ratios.push_back(a[i] / b[i]);
    return ratios;
}

} // namespace benchsupport
