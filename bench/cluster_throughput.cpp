/*
 * Measures one large transfer over three routes, a single relay and two HAProxy clusters, and
 * prints speed and CPU cost per GiB for each. Each route is a Path whose measure() runs one
 * transfer and charges the processes in the middle with the CPU time they used during it.
 * runThroughput starts the servers for all routes first, then loops over the rounds, and appends
 * each Round to the PathResults at the same index as its path. The table is computed from those
 * vectors at the end, with the first entry as the baseline for the ratios.
 */
#include "cluster_throughput.hpp"

#include "cluster_logs.hpp"
#include "cluster_setup.hpp"
#include "ferrovane_system.hpp"
#include "proc_cpu.hpp"
#include "relay_transfer.hpp"
#include "sample_stats.hpp"
#include "support/temp_dir.hpp"
#include "throughput_table.hpp"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace benchsupport {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// CPU seconds of the processes between sender and receiver, by kind.
struct MiddleCpu {
    double relays = 0, haproxy = 0, redis = 0;
};

// The sample carries the CPU time of uploader and downloader, while middle covers the servers
// between them; the table's total adds the two.
struct Round {
    Sample sample;
    MiddleCpu middle;
};

// The position in rounds is the round number, which lets the table compare two paths round by
// round.
struct PathResults {
    std::string name;
    std::vector<Round> rounds;
};

class Path {
public:
    virtual ~Path() = default;
    virtual std::string name() const = 0;
    virtual Round measure(const RelayRun& run) = 0;
};

class DirectPath : public Path {
public:
    std::string name() const override { return "direct: single relay, no Redis"; }
    Round measure(const RelayRun& run) override {
        // The relay stays up from round to round, so its CPU time is read before and after, and
        // only the difference belongs to this transfer.
        const double before = cpuSecondsOf(relay_->pid());
        Round r{transferThroughRelayProcesses(*relay_, run), {}};
        r.middle.relays = cpuSecondsOf(relay_->pid()) - before;
        return r;
    }

private:
    // Started when the path is constructed and reused by every measure(), so relay start-up is not
    // part of any sample.
    std::unique_ptr<testsupport::RelayProcess> relay_ = startSingleRelay();
};

class ClusterPath : public Path {
public:
    ClusterPath(unsigned maxconn, bool plainToNodes)
        : cluster_(startCluster(maxconn, {}, plainToNodes)), haproxy_(cluster_->proxy().pid()),
          redis_(cluster_->redis().pid()), plain_(plainToNodes) {}
    std::string name() const override {
        return plain_ ? "HAProxy -plain-> 3 nodes + Redis" : "HAProxy -TLS-> 3 nodes + Redis";
    }
    Round measure(const RelayRun& run) override {
        const auto before = cpu();
        // The callback fetches the cluster's logs only when it is called, so a failure can show
        // what the servers logged up to then.
        Round r{transferThroughEndpoint(cluster_->proxy().endpoint(), cluster_->caBundle(), run,
                                        [this] { return cluster_->logs(); }),
                {}};
        const auto after = cpu();
        r.middle = {after.relays - before.relays, after.haproxy - before.haproxy,
                    after.redis - before.redis};
        return r;
    }
    testsupport::RelayCluster& cluster() { return *cluster_; }

private:
    // Running totals since the processes started, summed over all nodes because the two clients
    // may be on different ones; measure() subtracts two such readings.
    MiddleCpu cpu() {
        MiddleCpu c;
        for (std::size_t n = 0; n < cluster_->size(); ++n)
            c.relays += cpuSecondsOf(cluster_->node(n).pid());
        c.haproxy = cpuSecondsOf(haproxy_);
        c.redis = cpuSecondsOf(redis_);
        return c;
    }
    // Must stay declared before the process ids: members are initialised in declaration order, and
    // haproxy_ and redis_ are read from the running cluster.
    std::unique_ptr<testsupport::RelayCluster> cluster_;
    const pid_t haproxy_, redis_;
    const bool plain_;
};

// Keeps the order of the rounds, which the paired ratios depend on.
std::vector<double> each(const std::vector<Round>& rounds,
                         const std::function<double(const Round&)>& f) {
    std::vector<double> values;
    for (const auto& r : rounds)
        values.push_back(f(r));
    return values;
}

double rate(const Round& r) {
    return megabytesPerSecond(r.sample);
}

// Median CPU seconds per GiB of one process (or kind of process).
double perGiB(const std::vector<Round>& rounds, const std::function<double(const Round&)>& cpu) {
    // Scales each round to a GiB before taking the median: 3 CPU seconds for 512 MiB count as 6.
    return spreadOf(each(rounds,
                         [&](const Round& r) {
                             return cpu(r) * kGiB / static_cast<double>(r.sample.bytes);
                         }))
        .median;
}

// Needs at least one entry, the direct path first. Each column takes its own median, so the total
// need not equal the sum of the columns beside it.
void printThroughputTable(const std::vector<PathResults>& results) {
    std::printf("%-32s %-18s %-48s %s\n", "", "MB/s", "CPU s/GiB (user+sys), median",
                "MB/s ratio to direct");
    std::printf("%-32s %-18s %8s %8s %8s %8s %8s %8s   %s\n", "path", "median (min-max)",
                "uploader", "relays", "HAProxy", "Redis", "download", "total",
                "median (min-max) of rounds");
    const auto& direct = results.front();
    for (const auto& p : results) {
        const auto r = spreadOf(each(p.rounds, rate));
        char rateCell[32];
        std::snprintf(rateCell, sizeof rateCell, "%.0f (%.0f-%.0f)", r.median, r.min, r.max);
        std::string ratioCell = "-";
        // Compares addresses, not names: only the baseline entry itself gets the dash.
        if (&p != &direct) {
            const auto ratio =
                spreadOf(pairedRatios(each(p.rounds, rate), each(direct.rounds, rate)));
            char cell[48];
            std::snprintf(cell, sizeof cell, "%.2f (%.2f-%.2f)", ratio.median, ratio.min,
                          ratio.max);
            ratioCell = cell;
        }
        std::printf("%-32s %-18s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f   %s\n", p.name.c_str(),
                    rateCell, perGiB(p.rounds, [](const Round& x) { return x.sample.senderCpu; }),
                    perGiB(p.rounds, [](const Round& x) { return x.middle.relays; }),
                    perGiB(p.rounds, [](const Round& x) { return x.middle.haproxy; }),
                    perGiB(p.rounds, [](const Round& x) { return x.middle.redis; }),
                    perGiB(p.rounds, [](const Round& x) { return x.sample.receiverCpu; }),
                    perGiB(p.rounds,
                           [](const Round& x) {
                               return x.sample.senderCpu + x.middle.relays + x.middle.haproxy +
                                      x.middle.redis + x.sample.receiverCpu;
                           }),
                    ratioCell.c_str());
    }
}

} // namespace

void runThroughput(const ThroughputSettings& settings) {
    testsupport::TempDir dir("ferrovane-cluster-bench");
    const auto file = dir / "big.bin";
    makeFile(file, settings.mib * kMiB);
    const RelayRun run{settings.self, file, dir / "roles.log", false};

    auto direct = std::make_unique<DirectPath>();
    auto cluster = std::make_unique<ClusterPath>(settings.haproxyMaxconn, false);
    auto plain = std::make_unique<ClusterPath>(settings.haproxyMaxconn, true);
    std::vector<Path*> paths{direct.get(), cluster.get(), plain.get()};
    std::vector<PathResults> results;
    // Same order as paths, so one index serves both vectors, and the direct path comes first as
    // the table expects.
    for (auto* p : paths)
        results.push_back({p->name(), {}});

    // Progress on standard error; each round measures both paths, the order turning.
    for (int round = 0; round < settings.rounds; ++round) {
        std::fprintf(stderr, "throughput round %d:", round + 1);
        for (std::size_t k = 0; k < paths.size(); ++k) {
            // Rotates the starting path so that none always runs first: with three paths, round 0
            // runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1.
            const std::size_t i = (k + static_cast<std::size_t>(round)) % paths.size();
            const auto r = paths[i]->measure(run);
            results[i].rounds.push_back(r);
            std::fprintf(stderr, "  %s %.0f MB/s;", paths[i]->name().c_str(), rate(r));
        }
        std::fprintf(stderr, "\n");
    }

    std::printf("\n== one %llu MiB transfer: through HAProxy to the cluster vs a single relay, "
                "%d rounds interleaved ==\n",
                static_cast<unsigned long long>(settings.mib), settings.rounds);
    std::printf("uploader and downloader each a process of their own (Client, WebSocket + "
                "libcurl); through HAProxy both\nWebSockets and the download go to HAProxy, "
                "which sends the download to the uploader's node, over TLS\nor in plain text "
                "to the node's --plain-listen port\n\n");
    printThroughputTable(results);
    std::printf("MB/s from the downloader's acceptance to the last byte; relays: the single "
                "relay, or the three nodes together\n");
    // Read after the last round, while both clusters are still running, so the counts cover all
    // rounds together.
    for (auto* c : {cluster.get(), plain.get()}) {
        std::printf("%s:\n", c->name().c_str());
        printLogSummary(c->cluster(), {"transfer done", "transfer failed", "redis unreachable"});
    }
    std::fflush(stdout);
}

} // namespace benchsupport
