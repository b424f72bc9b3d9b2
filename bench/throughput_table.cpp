/*
 * Turns the samples of each system into one printed row. Every figure is first worked out per
 * round and only then reduced to a median, with speed and ratio also showing their range. The
 * ratios pair a row's samples with the reference row's by index, so both must hold the same rounds
 * in the same order.
 */
#include "throughput_table.hpp"

#include "sample_stats.hpp"

#include <cstdio>
#include <functional>

namespace benchsupport {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

std::vector<double> each(const std::vector<Sample>& samples,
                         const std::function<double(const Sample&)>& f) {
    std::vector<double> values;
    for (const auto& s : samples)
        values.push_back(f(s));
    return values;
}

// Scales CPU time to a common size: 2 CPU seconds for 512 MiB give 4 s/GiB.
double perGiB(double cpu, const Sample& s) {
    return cpu * kGiB / static_cast<double>(s.bytes);
}

// The member pointer picks which process's CPU time fills the cell, so one function serves all
// three columns.
std::string cpuCell(const std::vector<Sample>& samples, double Sample::*cpu) {
    char cell[16];
    std::snprintf(cell, sizeof cell, "%8.2f", spreadOf(each(samples, [cpu](const Sample& s) {
                                                  return perGiB(s.*cpu, s);
                                              })).median);
    return cell;
}

} // namespace

double megabytesPerSecond(const Sample& s) {
    return static_cast<double>(s.bytes) / s.seconds / 1e6;
}

void printTable(const std::vector<SystemResults>& rows, std::size_t reference,
                const std::string& referenceLabel) {
    // at() throws std::out_of_range for a bad index before anything is printed.
    const auto& ref = rows.at(reference);
    std::printf("%-42s %-18s %-35s   %s\n", "", "MB/s", "CPU s/GiB (user+sys), median",
                ("MB/s ratio to " + referenceLabel).c_str());
    std::printf("%-42s %-18s %8s %8s %8s %8s   %s\n", "system", "median (min-max)", "sender",
                "middle", "receiver", "total", "median (min-max) of rounds");
    for (const auto& row : rows) {
        if (row.samples.empty()) {
            std::printf("%-42s %s\n", row.name.c_str(), row.unavailable.c_str());
            continue;
        }
        const auto rate = spreadOf(each(row.samples, megabytesPerSecond));
        char rateCell[32];
        std::snprintf(rateCell, sizeof rateCell, "%.0f (%.0f-%.0f)", rate.median, rate.min,
                      rate.max);
        // The median of each round's sum, not the sum of the three medians, so it can differ from
        // the columns beside it. Sender 1, 2, 9 and receiver 9, 2, 1 have medians of 2 each, yet
        // the sums 10, 4, 10 give 10.
        const auto total = spreadOf(each(row.samples, [](const Sample& s) {
            return perGiB(s.senderCpu + s.middleCpu + s.receiverCpu, s);
        }));
        std::string ratioCell = "-";
        // Compared by address, so only the reference row itself gets the dash, even if another row
        // has equal figures.
        if (&row != &ref) {
            const auto ratio = spreadOf(pairedRatios(each(row.samples, megabytesPerSecond),
                                                     each(ref.samples, megabytesPerSecond)));
            char cell[48];
            std::snprintf(cell, sizeof cell, "%.2f (%.2f-%.2f)", ratio.median, ratio.min,
                          ratio.max);
            ratioCell = cell;
        }
        std::printf("%-42s %-18s %s %s %s %8.2f   %s\n", row.name.c_str(), rateCell,
                    cpuCell(row.samples, &Sample::senderCpu).c_str(),
                    row.hasMiddle ? cpuCell(row.samples, &Sample::middleCpu).c_str() : "       -",
                    cpuCell(row.samples, &Sample::receiverCpu).c_str(), total.median,
                    ratioCell.c_str());
    }
}

} // namespace benchsupport
