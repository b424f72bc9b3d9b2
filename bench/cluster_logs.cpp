/*
 * Prints one row of marker counts per node, in the order of the heading, then the start of
 * HAProxy's log and its length.
 */
#include "cluster_logs.hpp"

#include <cstdio>
#include <sstream>

namespace benchsupport {

namespace {

constexpr std::size_t kShownProxyLines = 5;

} // namespace

void printLogSummary(testsupport::RelayCluster& cluster, const std::vector<std::string>& markers) {
    std::printf("node logs:");
    for (const auto& marker : markers)
        std::printf("  \"%s\"", marker.c_str());
    std::printf("\n");
    for (std::size_t n = 0; n < cluster.size(); ++n) {
        const auto log = cluster.node(n).log();
        std::printf("  %s:", testsupport::RelayCluster::nodeId(n).c_str());
        for (const auto& marker : markers)
            std::printf("  %zu", testsupport::countOf(log, marker));
        std::printf("\n");
    }
    std::istringstream proxyLog(cluster.proxy().log());
    std::size_t lines = 0;
    // Counts past the shown lines: a log of 12 lines prints the first 5 and then reports 12.
    for (std::string line; std::getline(proxyLog, line); ++lines)
        if (lines < kShownProxyLines)
            std::printf("  haproxy: %s\n", line.c_str());
    std::printf("HAProxy log: %zu lines\n", lines);
}

} // namespace benchsupport
