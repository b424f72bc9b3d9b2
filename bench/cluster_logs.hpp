// What the cluster's logs say after a measurement: per node how often each
// marker occurs, and whatever HAProxy logged (at its "notice" level it logs
// nothing while all goes well).
#pragma once

#include "support/relay_cluster.hpp"

#include <string>
#include <vector>

namespace benchsupport {

void printLogSummary(testsupport::RelayCluster& cluster, const std::vector<std::string>& markers);

} // namespace benchsupport
