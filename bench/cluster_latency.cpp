/*
 * Times offers over three channels that stay open for the whole run, and prints percentiles for
 * each. A new offer leaves only after the previous one has arrived, so the figures show delivery
 * time without queueing. Both relays have to be up and their CA certificates trusted before the
 * first channel opens, which fixes the order of the setup.
 */
#include "cluster_latency.hpp"

#include "app/protocol.hpp"
#include "channel_pair.hpp"
#include "cluster_logs.hpp"
#include "cluster_setup.hpp"
#include "relay_transfer.hpp"
#include "sample_stats.hpp"
#include "support/dev_certs.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace benchsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds per path whose times are thrown away.
constexpr std::size_t kWarmUp = 50;
// Given to the one watchdog that all three channels are opened with.
constexpr std::chrono::seconds kLimit{600};

// One row of the table: an open channel and its samples in milliseconds, without the warm-up.
struct Path {
    std::string name;
    ChannelPair pair;
    std::vector<double> ms;
};

// Blocks until the joiner has the line, so at most one offer per channel is under way and the line
// read belongs to the offer just sent. The round number serves as the file size in the offer.
double offerOnce(ChannelPair& p, std::size_t i) {
    const auto offer = app::composeFileMetadata(p.id, static_cast<std::int64_t>(i),
                                                "application/octet-stream", "ping.bin");
    // The clock starts after the offer is composed, which keeps that work out of the sample.
    const auto sent = Clock::now();
    p.creator->WriteMessage(offer);
    expectMessage(*p.joiner, "Metadata ");
    return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
}

} // namespace

void runMessageLatency(const LatencySettings& settings) {
    auto cluster = startCluster(settings.haproxyMaxconn);
    auto single = startSingleRelay();
    testsupport::TempDir dir("ferrovane-cluster-bench");
    // The clients of this process talk to the cluster and to the single relay, so the bundle joins
    // the CA files of both.
    testsupport::TrustCa trust(writeCaBundle(*cluster, {single->caFile()}, dir / "ca.pem"));
    ClientWatchdog watchdog(kLimit);

    // These are the nodes' own endpoints, so HAProxy is not part of any measured path.
    const auto n1 = cluster->node(0).endpoint(), n2 = cluster->node(1).endpoint();
    std::vector<Path> paths;
    paths.push_back({"single relay, no Redis",
                     openChannel(single->endpoint(), single->endpoint(), watchdog),
                     {}});
    paths.push_back({"cluster, same node (A, B on n1)", openChannel(n1, n1, watchdog), {}});
    paths.push_back(
        {"cluster, across nodes (A on n1, B on n2)", openChannel(n1, n2, watchdog), {}});

    // One sample of each path in turn, so that noise on the machine weighs on all alike.
    for (std::size_t i = 0; i < kWarmUp + settings.samples; ++i)
        for (auto& p : paths) {
            const double ms = offerOnce(p.pair, i);
            // Warm-up rounds send real offers too: 2000 samples mean 2050 rounds, or 6150 offers
            // over the three paths.
            if (i >= kWarmUp)
                p.ms.push_back(ms);
        }

    std::printf("\n== channel message latency: offer (\"fileMetadata\") by A until B has "
                "\"Metadata ...\" ==\n");
    std::printf("%zu samples per path after %zu to warm up, the paths in turn; both clients are "
                "app::Clients in this process,\nconnected to the nodes directly\n\n",
                settings.samples, kWarmUp);
    std::printf("%-42s %8s %8s %8s %8s %8s\n", "path", "p50 ms", "p90 ms", "p99 ms", "max ms",
                "mean ms");
    for (const auto& p : paths) {
        double sum = 0;
        for (double v : p.ms)
            sum += v;
        // The "max ms" column is the percentile at 1.
        std::printf("%-42s %8.3f %8.3f %8.3f %8.3f %8.3f\n", p.name.c_str(), percentile(p.ms, 0.5),
                    percentile(p.ms, 0.9), percentile(p.ms, 0.99), percentile(p.ms, 1),
                    sum / double(p.ms.size()));
    }
    printLogSummary(*cluster, {"offer ", "redis unreachable", "too many refused"});
    std::fflush(stdout);
}

} // namespace benchsupport
