// A chaos run of the relay cluster (a benchmark that prints one table, and in
// the AddressSanitizer build a test of its zero figures):
//   cluster_chaos --seconds N [--pairs P] [--seed S] [--max-file-kib K] [--logs DIR]
// Redis, three nodes and HAProxy on loopback (tests/support/relay_cluster). P
// pairs of real clients go through rounds again and again: connect (to two
// different nodes, or through HAProxy), create, join with the PIN, offer a file
// of random bytes (up to K KiB), accept, download it through HAProxy while it is
// uploaded, compare SHA-256, sometimes close or disconnect midway, end the
// channel. After a warm-up without chaos, one chaos event every few seconds
// (chaos_events.hpp), each followed by probes until a fresh channel through the
// part it touched works again. Exit status 0 exactly when every figure that must
// be zero is; 77 when redis-server or haproxy is missing.
//
// What counts as the relay's fault, and what chaos may do:
// - A client whose own connection ended (its node killed, drained out, a
//   connection refused while a node is down) was told so by the connection: it
//   is not left waiting, and it starts over. Its peer is owed "Closed" (or
//   "NoChannel" while joining), within kOwedWait: a node's death is noticed
//   through its heartbeat in about four seconds, or at once when it restarts.
// - An answer the relay owes, every wait kOwedWait (30 s): "Created"/"Closed"
//   after a create; "AskPin"/"NoChannel" after joinID; "AskJoin" to the creator
//   once the joiner heard "AskPin"; an answer to a PIN, and "Joined" to the
//   creator once the joiner heard it; "Accepted" or a failure after
//   FileAccepted; "Closed" to whoever stays when the peer closed, left or lost
//   its node, or when the relay ended the channel for the other member (a member
//   on a node stalled long enough to be taken for gone hears it once the node is
//   back). Silence past the limit is a member left waiting.
// - Not owed: "Metadata" for an offer. A node drops what a member sends while
//   Redis is away (relay/README.md, "Redis away"), and neither member can tell;
//   such offers are counted, not faulted.
// - A download (served by the uploader's node, reached through HAProxy) waits
//   for its acceptance 5 s and then gets 404, so a slow acceptance under chaos
//   fails it before the upload begins: counted, not a fault. A download that
//   hears nothing for kTransferWait + kOwedWait was left waiting (the nodes end
//   a transfer without progress after kTransferWait); so was an upload that the
//   relay neither takes nor stops within kTransferWait + 2 kOwedWait.
// - Transfers: whole with equal SHA-256 on both ends, or failed where both ends
//   see it: the download failed, and the uploader's send failed, it was told
//   "TransferFailed" or "Closed", or lost its connection. One-sided: the
//   download whole while the uploader was told "TransferFailed"; or the uploader
//   sent every byte and "FileSent" on a connection that stayed up, the download
//   failed, and the uploader heard nothing of it within kTransferWait +
//   kOwedWait. A download that "succeeded" with other bytes is a wrong file.
// - Memory: one node is never killed or drained (only stalled), so that it
//   lives through the run. Its VmRSS is read after the warm-up and at the end,
//   both times with no client connected and the node idle for a few seconds.
//   More than kGrowthKiB (16 MiB) of growth counts: at rest a node holds no
//   transfer buffers (512 KiB each) and no connections (tens of KiB each), so
//   16 MiB is far above what the allocator keeps between two quiet moments and
//   below what a leak of a few KiB per round would reach in a 30-minute run.
//   Under AddressSanitizer the quarantine makes VmRSS meaningless: growth is
//   shown, and LeakSanitizer's report at the node's stop counts instead.
// - A node that ended unasked, a drained node that did not end cleanly, a
//   surviving node whose SIGTERM stop is not clean (LeakSanitizer's status
//   included), or a sanitizer report in any node log is a node failure.
#include "chaos_events.hpp"
#include "chaos_journal.hpp"
#include "chaos_probe.hpp"
#include "chaos_tally.hpp"
#include "chaos_traffic.hpp"
#include "cluster_setup.hpp"
#include "stdout_muted.hpp"
#include "support/dev_certs.hpp"
#include "support/relay_cluster.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <cstdio>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace benchsupport;
using testsupport::RelayCluster;

constexpr int kSkipped = 77;
constexpr std::chrono::seconds kWarmUp{15};
// After the clients have gone: the nodes' sweeps run each second, and a node
// trims its heap once its connections have ended.
constexpr std::chrono::seconds kSettle{5};
constexpr long kGrowthKiB = 16 * 1024;
constexpr std::size_t kLogLinesShown = 60;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr const char* kUsage =
    "usage: cluster_chaos --seconds N [--pairs P] [--seed S] [--max-file-kib K] [--logs DIR]\n"
    "defaults: 6 pairs, seed 1, files up to 4096 KiB; --logs copies every node's logs there\n";

struct Settings {
    double seconds = 0;
    std::size_t pairs = 6;
    unsigned long long seed = 1;
    std::size_t maxFileBytes = 4 << 20;
    std::filesystem::path logs;
};

unsigned long long number(const std::string& option, const std::string& value) {
    std::size_t used = 0;
    const auto n = std::stoull(value, &used);
    if (used != value.size())
        throw std::invalid_argument(option + " wants a number");
    return n;
}

Settings parse(const std::vector<std::string>& args) {
    Settings s;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            throw std::invalid_argument("no value for " + args[i]);
        const auto& a = args[i];
        const auto& v = args[i + 1];
        if (a == "--seconds")
            s.seconds = static_cast<double>(number(a, v));
        else if (a == "--pairs")
            s.pairs = number(a, v);
        else if (a == "--seed")
            s.seed = number(a, v);
        else if (a == "--max-file-kib")
            s.maxFileBytes = number(a, v) * 1024;
        else if (a == "--logs")
            s.logs = v;
        else
            throw std::invalid_argument("unknown option " + a);
    }
    if (s.seconds <= 0 || s.pairs == 0)
        throw std::invalid_argument("--seconds and --pairs want numbers above 0");
    return s;
}

// The last lines of every run of every node, for a failed run's report.
void printLogEnds(RelayCluster& cluster) {
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        const auto all = cluster.node(i).logOfEveryRun();
        std::vector<std::string> lines;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        const auto from = lines.size() > kLogLinesShown ? lines.size() - kLogLinesShown : 0;
        std::fprintf(stderr, "--- end of %s's log (every run)\n", RelayCluster::nodeId(i).c_str());
        for (auto l = from; l < lines.size(); ++l)
            std::fprintf(stderr, "%s\n", lines[l].c_str());
    }
}

void copyLogs(RelayCluster& cluster, const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    for (std::size_t i = 0; i < cluster.size(); ++i)
        testsupport::writeFile(to / (RelayCluster::nodeId(i) + ".log"),
                               cluster.node(i).logOfEveryRun());
    testsupport::writeFile(to / "haproxy.log", cluster.proxy().log());
    testsupport::writeFile(to / "redis.log", cluster.redis().log());
}

std::vector<long> readMemory(RelayCluster& cluster, ChaosJournal& journal) {
    std::vector<long> kib;
    std::string line = "VmRSS:";
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        kib.push_back(rssKiB(cluster.node(i).pid()));
        line += " " + RelayCluster::nodeId(i) + " " + std::to_string(kib.back()) + " KiB";
    }
    journal.note(line);
    return kib;
}

// A surviving node stops with SIGTERM: cleanly, and (under AddressSanitizer)
// with no leak. Every run's log is looked through for sanitizer reports.
void stopAndInspect(RelayCluster& cluster, ChaosTally& tally) {
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        auto& node = cluster.node(i);
        const auto id = RelayCluster::nodeId(i);
        if (const int status = node.stop(); status != 0)
            tally.fault(Fault::nodeFailure,
                        id + " did not stop cleanly: status " + std::to_string(status));
        const auto logs = node.logOfEveryRun();
        for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                   "runtime error:", "WARNING: ThreadSanitizer"})
            if (const auto n = testsupport::countOf(logs, marker))
                tally.fault(Fault::nodeFailure,
                            id + "'s log has " + std::to_string(n) + " x \"" + marker + "\"");
    }
}

int run(const Settings& s) {
    if (!RelayCluster::available()) {
        std::printf("cluster_chaos: skipped, redis-server or haproxy is not installed\n");
        return kSkipped;
    }
    ChaosJournal journal;
    ChaosTally tally(journal);
    const auto descriptors = raiseDescriptorLimit();
    auto cluster = startCluster(
        haproxyMaxconnFor(descriptors),
        {"--transfer-wait", std::to_string(kTransferWait.count()), "--drain-timeout", "20"});
    testsupport::TrustCa trust(cluster->caBundle());
    testsupport::TempDir folder("ferrovane-chaos");
    std::vector<Place> nodes;
    for (std::size_t i = 0; i < cluster->size(); ++i)
        nodes.push_back({cluster->node(i).endpoint(), RelayCluster::nodeId(i)});
    const Place proxy{cluster->proxy().endpoint(), "proxy"};
    std::mt19937_64 random(s.seed);
    const std::size_t kept = random() % cluster->size();
    journal.note("cluster up: nodes on " + nodes[0].endpoint + ", " + nodes[1].endpoint + ", " +
                 nodes[2].endpoint + ", HAProxy on " + proxy.endpoint + ", Redis on port " +
                 std::to_string(cluster->redis().port()) + "; " + RelayCluster::nodeId(kept) +
                 " is never killed");

    std::set<std::size_t> replaced;
    std::vector<long> before;
    {
        StdoutMuted muted; // each upload prints a console line
        ChaosTraffic traffic({s.pairs, s.maxFileBytes, s.seed, nodes, proxy, folder.path()}, tally,
                             journal);
        std::this_thread::sleep_for(kWarmUp);
        traffic.hold();
        std::this_thread::sleep_for(kSettle);
        before = readMemory(*cluster, journal);
        traffic.resume();
        journal.note("warm-up over; chaos begins");

        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(s.seconds));
        for (std::size_t n = 0; std::chrono::steady_clock::now() < end; ++n) {
            reviveCrashedNodes(*cluster, journal, tally);
            const auto e = randomEvent(random, cluster->size(), kept);
            if (e.kind == ChaosKind::nodeKill || e.kind == ChaosKind::nodeDrain)
                replaced.insert(e.node);
            perform(e, *cluster, journal, tally);
            const double took = secondsUntilServing(e, n, nodes, proxy, folder / "probe", tally);
            tally.event(kindName(e.kind), took);
            if (took < 0)
                tally.fault(Fault::neverRecovered, std::string("no fresh channel worked within ") +
                                                       std::to_string(kProbeLimit.count()) +
                                                       " s after " + kindName(e.kind));
            else
                journal.note("serving again after " + std::to_string(took) + " s");
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random() % 3000));
        }
        journal.note("chaos over; the pairs end their rounds");
        traffic.stop();
    }
    reviveCrashedNodes(*cluster, journal, tally);
    std::this_thread::sleep_for(kSettle);
    const auto after = readMemory(*cluster, journal);
    for (std::size_t i = 0; i < cluster->size(); ++i) {
        if (replaced.count(i))
            continue;
        tally.memory({RelayCluster::nodeId(i), before[i], after[i]});
        if (!kAddressSanitizer && after[i] - before[i] > kGrowthKiB)
            tally.fault(Fault::memoryGrowth, RelayCluster::nodeId(i) + " grew by " +
                                                 std::to_string(after[i] - before[i]) + " KiB");
    }
    stopAndInspect(*cluster, tally);
    if (!s.logs.empty())
        copyLogs(*cluster, s.logs);
    const bool allZero = tally.print(s.seconds, s.pairs, kGrowthKiB, !kAddressSanitizer);
    if (!allZero)
        printLogEnds(*cluster);
    return allZero ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::printf("%s", kUsage);
        return 0;
    }
    // A client or child that ends early must not end us through a write to it.
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return run(parse(args));
} catch (const std::exception& e) {
    std::fprintf(stderr, "cluster_chaos: %s\n%s", e.what(), kUsage);
    return 2;
}
