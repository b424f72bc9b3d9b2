// How long a channel message takes from one member to the other: an offer
// ("fileMetadata") sent by A until B has its "Metadata ..." line, both clients
// in this process on one clock. Members on one node, on two nodes, and on a
// single relay without Redis, measured in turn.
#pragma once

#include <cstddef>

namespace benchsupport {

struct LatencySettings {
    std::size_t samples = 2000; // per path
    unsigned haproxyMaxconn = 0;
};

void runMessageLatency(const LatencySettings& settings);

} // namespace benchsupport
