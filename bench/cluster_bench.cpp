// Cluster benchmark (prints figures; not a test): redis-server, three
// ferrovane-relay nodes and HAProxy in front, all on this machine's loopback,
// as tests/support/relay_cluster starts them. One table per measurement:
//   idle        idle WebSockets through HAProxy: how many open, their spread
//               over the nodes, the nodes' and HAProxy's memory, time to open
//   transfers   many small transfers at once, members on different nodes,
//               downloads through HAProxy, each checked by SHA-256
//   latency     a channel message between members on one node, on two nodes,
//               and on a single relay without Redis
//   throughput  one big transfer through HAProxy and the cluster against a
//               single relay without Redis, interleaved rounds
//
// Run a Release build under the benchmark lock:
//   cluster_bench [idle|transfers|latency|throughput|all ...] [--connections N]
//       [--channels N] [--file-kib N] [--samples N] [--mib N] [--rounds N]
//       [--haproxy-maxconn N]
// It starts itself again as "--role upload|download ..." for the two ends of a
// big transfer (relay_roles.hpp).
#include "cluster_idle.hpp"
#include "cluster_latency.hpp"
#include "cluster_setup.hpp"
#include "cluster_throughput.hpp"
#include "cluster_transfers.hpp"
#include "relay_roles.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: cluster_bench [idle|transfers|latency|throughput|all ...] [--connections N]\n"
    "       [--channels N] [--file-kib N] [--samples N] [--mib N] [--rounds N]\n"
    "       [--haproxy-maxconn N]\n"
    "defaults: all, 10000 connections, 500 channels of 64 KiB, 2000 samples, 1024 MiB x 3 "
    "rounds,\n"
    "          HAProxy's maxconn as high as the descriptor limit allows\n";

struct Settings {
    std::set<std::string> measurements;
    benchsupport::IdleSettings idle;
    benchsupport::TransfersSettings transfers;
    benchsupport::LatencySettings latency;
    benchsupport::ThroughputSettings throughput;
    unsigned haproxyMaxconn = 0;
};

std::size_t positive(const std::string& option, const std::string& value) {
    std::size_t used = 0;
    const auto n = std::stoull(value, &used);
    if (used != value.size() || n == 0)
        throw std::invalid_argument(option + " wants a number above 0");
    return n;
}

Settings parse(const std::vector<std::string>& args) {
    const std::set<std::string> known{"idle", "transfers", "latency", "throughput"};
    Settings s;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "all") {
            s.measurements = known;
            continue;
        }
        if (known.count(a)) {
            s.measurements.insert(a);
            continue;
        }
        if (i + 1 >= args.size() || a.rfind("--", 0) != 0)
            throw std::invalid_argument("unknown argument " + a);
        const auto n = positive(a, args[++i]);
        if (a == "--connections")
            s.idle.connections = n;
        else if (a == "--channels")
            s.transfers.channels = n;
        else if (a == "--file-kib")
            s.transfers.fileBytes = n * 1024;
        else if (a == "--samples")
            s.latency.samples = n;
        else if (a == "--mib")
            s.throughput.mib = n;
        else if (a == "--rounds")
            s.throughput.rounds = static_cast<int>(n);
        else if (a == "--haproxy-maxconn")
            s.haproxyMaxconn = static_cast<unsigned>(n);
        else
            throw std::invalid_argument("unknown option " + a);
    }
    if (s.measurements.empty())
        s.measurements = known;
    return s;
}

} // namespace

int main(int argc, char** argv) try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--role")
        return benchsupport::runRole(args);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::printf("%s", kUsage);
        return 0;
    }
    // A child that ends early must not end us through a write to its pipe.
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    auto s = parse(args);
    const auto descriptors = benchsupport::raiseDescriptorLimit();
    const unsigned maxconn =
        s.haproxyMaxconn ? s.haproxyMaxconn : benchsupport::haproxyMaxconnFor(descriptors);
    s.idle.haproxyMaxconn = s.transfers.haproxyMaxconn = s.latency.haproxyMaxconn =
        s.throughput.haproxyMaxconn = maxconn;
    s.throughput.self = std::filesystem::read_symlink("/proc/self/exe");

    std::printf("cluster_bench: %zu nodes behind HAProxy, Redis, all on loopback; %u cores; "
                "descriptor limit %zu, HAProxy maxconn %u\n",
                benchsupport::kClusterNodes, std::thread::hardware_concurrency(), descriptors,
                maxconn);
    if (s.measurements.count("idle"))
        benchsupport::runIdleConnections(s.idle);
    if (s.measurements.count("transfers"))
        benchsupport::runConcurrentTransfers(s.transfers);
    if (s.measurements.count("latency"))
        benchsupport::runMessageLatency(s.latency);
    if (s.measurements.count("throughput"))
        benchsupport::runThroughput(s.throughput);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "cluster_bench: %s\n%s", e.what(), kUsage);
    return 1;
}
