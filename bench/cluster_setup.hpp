// What the cluster benchmark starts and reads: a RelayCluster (redis-server,
// relay nodes, HAProxy in front) whose limits let one machine load it from a
// few loopback addresses, a single relay without Redis for reference, and the
// figures of their processes from /proc.
#pragma once

#include "support/relay_cluster.hpp"
#include "support/relay_process.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace benchsupport {

inline constexpr std::size_t kClusterNodes = 3;

// Raises the soft descriptor limit to the hard one (children inherit it) and
// gives the hard limit.
std::size_t raiseDescriptorLimit();

// The most connections HAProxy can proxy at once under `descriptorLimit`: two
// descriptors each, and a few of its own.
unsigned haproxyMaxconnFor(std::size_t descriptorLimit);

// Three nodes behind HAProxy, with `maxconn` given to haproxy-cfg and
// `nodeArgs` added to every node's command line; with `plainToNodes` HAProxy
// speaks plain text to the nodes' --plain-listen ports.
std::unique_ptr<testsupport::RelayCluster>
startCluster(unsigned maxconn, std::vector<std::string> nodeArgs = {}, bool plainToNodes = false);

// A relay without Redis, with the same limits as the nodes.
std::unique_ptr<testsupport::RelayProcess> startSingleRelay();

// One file with the CAs of the cluster and of `others`, for SSL_CERT_FILE.
std::filesystem::path writeCaBundle(const testsupport::RelayCluster& cluster,
                                    const std::vector<std::filesystem::path>& others,
                                    const std::filesystem::path& out);

// The one child of this process that runs `program` (as /proc/PID/comm names
// it): the cluster's haproxy and redis-server, whose process ids RelayCluster
// keeps to itself. Throws std::runtime_error unless there is exactly one.
pid_t childRunning(std::string_view program);

// Open descriptors of the process; 0 when it is gone.
std::size_t openDescriptors(pid_t pid);
// VmRSS in KiB; -1 when the process is gone.
long rssKiB(pid_t pid);

std::string mib(long kib); // "12.3 MiB"

} // namespace benchsupport
