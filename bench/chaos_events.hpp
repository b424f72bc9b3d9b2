// What the chaos run does to a running cluster, one event at a time: nodes
// killed and started again, drained and replaced, stalled; Redis restarted,
// killed, paused, its clients' connections cut. Each event returns once its
// disturbance is over (the node or Redis back), so that the time the cluster
// then takes to serve again can be measured from there.
#pragma once

#include "support/relay_cluster.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <string>

namespace benchsupport {

class ChaosJournal;
class ChaosTally;

enum class ChaosKind {
    nodeKill,     // SIGKILL, started again at once (same ID, port, certificate)
    nodeDrain,    // SIGQUIT, and started again once it has ended
    nodeStall,    // SIGSTOP for 2-6 s, then SIGCONT
    redisRestart, // SIGTERM and started again (append-only file kept)
    redisKill,    // SIGKILL and started again
    redisCutAll,  // CLIENT KILL of every node's connections
    redisCutNode, // CLIENT KILL of one node's connections (commands, events or both)
    redisPause,   // SIGSTOP for 1-4 s, then SIGCONT
};
const char* kindName(ChaosKind kind);

struct ChaosEvent {
    ChaosKind kind = ChaosKind::nodeKill;
    std::size_t node = 0;             // for the node kinds and redisCutNode
    std::chrono::milliseconds hold{}; // how long a stall or pause lasts
    int links = 3;                    // redisCutNode: 1 commands, 2 events, 3 both
    bool touchesNode() const {
        return kind <= ChaosKind::nodeStall || kind == ChaosKind::redisCutNode;
    }
};

// Any event; nodes other than `kept` may be killed or drained, `kept` only stalled,
// so that one node lives through the whole run for its memory to be compared.
ChaosEvent randomEvent(std::mt19937_64& random, std::size_t nodes, std::size_t kept);

// Does the event, journaling each step. A drained node that does not end within
// its drain timeout, or ends with a failure, is a node fault.
void perform(const ChaosEvent& event, testsupport::RelayCluster& cluster, ChaosJournal& journal,
             ChaosTally& tally);

// Nodes that ended although nobody stopped them are node faults; they are
// started again. Whether every node runs.
void reviveCrashedNodes(testsupport::RelayCluster& cluster, ChaosJournal& journal,
                        ChaosTally& tally);

} // namespace benchsupport
