// The one table relay_throughput prints: per system the median MB/s with its
// range, the median CPU seconds per GiB of each process, and the MB/s ratio to
// a reference system taken round by round.
#pragma once

#include "transfer_system.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace benchsupport {

struct SystemResults {
    std::string name;
    bool hasMiddle = true;
    std::vector<Sample> samples; // one per round, in round order
    std::string unavailable;     // why there are no samples, e.g. "n/a (not installed)"
};

double megabytesPerSecond(const Sample& s); // 1 MB = 1e6 bytes

// `reference` indexes `rows`; every row with samples has as many as it has.
// `referenceLabel` names it in the ratio column's head.
void printTable(const std::vector<SystemResults>& rows, std::size_t reference,
                const std::string& referenceLabel);

} // namespace benchsupport
