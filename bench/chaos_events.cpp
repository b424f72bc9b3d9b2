/*
 * Draws random chaos events and carries them out against a running cluster, blocking until each is
 * over. randomEvent settles kind, node, hold and links beforehand; perform branches on the kind
 * and acts through signals, process restarts or Redis commands. Steps go to the journal, while the
 * tally receives nodes that failed to drain or ended unasked. Since perform restarts or resumes
 * whatever it stopped, reviveCrashedNodes takes any node found ended for a crash, so the two must
 * not overlap.
 */
#include "chaos_events.hpp"

#include "chaos_journal.hpp"
#include "chaos_tally.hpp"
#include "support/redis_raw.hpp"

#include <csignal>
#include <thread>

namespace benchsupport {

namespace {

using testsupport::RelayCluster;

// The nodes run with --drain-timeout 20: a drained node has ended well before this.
constexpr std::chrono::seconds kDrainEnd{60};
constexpr std::size_t kLogTail = 4000;

// Keeps the last 4000 bytes of a log, so that a fault report stays bounded; a shorter log comes
// back whole.
std::string tail(const std::string& text) {
    return text.size() <= kLogTail ? text : text.substr(text.size() - kLogTail);
}

// Both ends are included: for 2000 and 6000 the remainder is taken by 4001, which adds 0 to 4000
// to 2000. toMs must not be below fromMs.
std::chrono::milliseconds between(std::mt19937_64& random, int fromMs, int toMs) {
    return std::chrono::milliseconds(fromMs + static_cast<int>(random() % (toMs - fromMs + 1)));
}

void signalNode(RelayCluster& cluster, std::size_t i, int signal) {
    ::kill(cluster.node(i).pid(), signal);
}

// Polls every 100 ms until the node ends or 60 s have passed. A node still running then is a fault
// and is killed, a failing exit status is a fault too, and only status 0 counts as drained.
void drain(const ChaosEvent& e, RelayCluster& cluster, ChaosJournal& journal, ChaosTally& tally) {
    auto& node = cluster.node(e.node);
    const auto id = RelayCluster::nodeId(e.node);
    signalNode(cluster, e.node, SIGQUIT);
    const auto deadline = std::chrono::steady_clock::now() + kDrainEnd;
    while (node.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (node.running()) {
        tally.fault(Fault::nodeFailure, id + " still ran " + std::to_string(kDrainEnd.count()) +
                                            " s after SIGQUIT; log:\n" + tail(node.log()));
        node.kill();
    } else if (node.exitStatus() != 0) {
        // A missing exit status also lands here, since an empty optional differs from 0; it is
        // reported as -1.
        tally.fault(Fault::nodeFailure, id + " drained and ended with status " +
                                            std::to_string(node.exitStatus().value_or(-1)) +
                                            "; log:\n" + tail(node.log()));
    } else {
        journal.note(id + " drained and ended");
    }
    // Reached after a fault as well, so the cluster is back at full size when the event returns.
    node.restart();
}

void cutRedisClients(const ChaosEvent& e, RelayCluster& cluster, ChaosJournal& journal) {
    testsupport::RedisRaw raw(cluster.redis());
    if (e.kind == ChaosKind::redisCutAll) {
        // SKIPME spares the connection that sends this command, which still has to read the number
        // of killed clients from the reply.
        const auto killed = raw.run({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
        journal.note("CLIENT KILL: " + std::to_string(killed.integer) + " connections");
        return;
    }
    const auto prefix = "ferrovane-" + RelayCluster::nodeId(e.node);
    std::string which;
    // links is a set of bits: 1 selects the commands connection, 2 the events connection, 3 both.
    // A name is added only when its kill succeeded, so the journal tells what was really cut.
    if ((e.links & 1) != 0 && raw.killClientNamed(prefix + "-commands"))
        which += " commands";
    if ((e.links & 2) != 0 && raw.killClientNamed(prefix + "-events"))
        which += " events";
    journal.note("CLIENT KILL of " + RelayCluster::nodeId(e.node) + "'s" +
                 (which.empty() ? " (none connected)" : which));
}

} // namespace

const char* kindName(ChaosKind kind) {
    switch (kind) {
    case ChaosKind::nodeKill:
        return "node SIGKILL";
    case ChaosKind::nodeDrain:
        return "node SIGQUIT (drain)";
    case ChaosKind::nodeStall:
        return "node SIGSTOP";
    case ChaosKind::redisRestart:
        return "Redis restart";
    case ChaosKind::redisKill:
        return "Redis SIGKILL";
    case ChaosKind::redisCutAll:
        return "Redis CLIENT KILL all";
    case ChaosKind::redisCutNode:
        return "Redis CLIENT KILL node";
    case ChaosKind::redisPause:
        return "Redis SIGSTOP";
    }
    return "?";
}

ChaosEvent randomEvent(std::mt19937_64& random, std::size_t nodes, std::size_t kept) {
    ChaosEvent e;
    // The 8 must match the number of ChaosKind values; a kind added without raising it would never
    // be drawn.
    e.kind = static_cast<ChaosKind>(random() % 8);
    e.node = random() % nodes;
    // Moves the event to another node, evenly among the rest. With 3 nodes and kept 2, the sum is
    // 3 or 4, which wraps to node 0 or 1. At least two nodes are needed, or the remainder would be
    // taken by zero.
    if ((e.kind == ChaosKind::nodeKill || e.kind == ChaosKind::nodeDrain) && e.node == kept)
        e.node = (kept + 1 + random() % (nodes - 1)) % nodes;
    if (e.kind == ChaosKind::nodeStall)
        e.hold = between(random, 2000, 6000);
    if (e.kind == ChaosKind::redisPause)
        e.hold = between(random, 1000, 4000);
    // Gives 1, 2 or 3, never 0, so a redisCutNode event always has a connection to aim at. It is
    // drawn for every kind, though only that one reads it.
    e.links = 1 + static_cast<int>(random() % 3);
    return e;
}

void perform(const ChaosEvent& e, RelayCluster& cluster, ChaosJournal& journal, ChaosTally& tally) {
    const auto id = RelayCluster::nodeId(e.node);
    switch (e.kind) {
    case ChaosKind::nodeKill:
        journal.note("SIGKILL " + id);
        cluster.node(e.node).kill();
        cluster.node(e.node).restart();
        journal.note(id + " started again");
        return;
    case ChaosKind::nodeDrain:
        journal.note("SIGQUIT " + id);
        drain(e, cluster, journal, tally);
        journal.note(id + " started again");
        return;
    case ChaosKind::nodeStall:
        journal.note("SIGSTOP " + id + " for " + std::to_string(e.hold.count()) + " ms");
        // A stopped process keeps its sockets open but answers nothing, so its peers meet silence
        // instead of a closed connection.
        signalNode(cluster, e.node, SIGSTOP);
        std::this_thread::sleep_for(e.hold);
        signalNode(cluster, e.node, SIGCONT);
        journal.note("SIGCONT " + id);
        return;
    case ChaosKind::redisRestart:
        journal.note("Redis: SIGTERM and start again");
        cluster.redis().restart();
        journal.note("Redis started again");
        return;
    case ChaosKind::redisKill:
        journal.note("Redis: SIGKILL and start again");
        cluster.redis().kill();
        cluster.redis().restart();
        journal.note("Redis started again");
        return;
    case ChaosKind::redisCutAll:
    case ChaosKind::redisCutNode:
        cutRedisClients(e, cluster, journal);
        return;
    case ChaosKind::redisPause:
        journal.note("SIGSTOP Redis for " + std::to_string(e.hold.count()) + " ms");
        cluster.redis().pause();
        std::this_thread::sleep_for(e.hold);
        cluster.redis().resume();
        journal.note("SIGCONT Redis");
        return;
    }
}

void reviveCrashedNodes(RelayCluster& cluster, ChaosJournal& journal, ChaosTally& tally) {
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        auto& node = cluster.node(i);
        if (node.running())
            continue;
        // Status and log are reported before the restart, while they still belong to the run that
        // ended.
        tally.fault(Fault::nodeFailure, RelayCluster::nodeId(i) + " ended unasked with status " +
                                            std::to_string(node.exitStatus().value_or(-1)) +
                                            "; log:\n" + tail(node.log()));
        node.restart();
        journal.note(RelayCluster::nodeId(i) + " started again");
    }
}

} // namespace benchsupport
