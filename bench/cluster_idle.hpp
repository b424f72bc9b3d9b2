// Idle WebSockets through HAProxy to the cluster: how many open, how HAProxy
// spreads them over the nodes, and what they cost the nodes and HAProxy.
#pragma once

#include <cstddef>

namespace benchsupport {

struct IdleSettings {
    std::size_t connections = 10000;
    unsigned haproxyMaxconn = 0;
    std::size_t openers = 16; // threads opening connections at once
};

void runIdleConnections(const IdleSettings& settings);

} // namespace benchsupport
