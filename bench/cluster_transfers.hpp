// Many small transfers at once across the cluster's nodes: each channel's
// creator on one node and joiner on the next (connected to the nodes directly),
// the download through HAProxy, every file checked by its SHA-256.
#pragma once

#include <cstddef>

namespace benchsupport {

struct TransfersSettings {
    std::size_t channels = 500;
    std::size_t fileBytes = 64 * 1024;
    unsigned haproxyMaxconn = 0;
};

void runConcurrentTransfers(const TransfersSettings& settings);

} // namespace benchsupport
