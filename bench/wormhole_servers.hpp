// magic-wormhole's own servers on loopback for the benchmark's lifetime: the
// mailbox (rendezvous over WebSocket) and the transit relay (which glues the
// two clients' TCP connections together), each a `twist` plugin from Debian's
// python3-magic-wormhole-mailbox-server and magic-wormhole-transit-relay.
#pragma once

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <optional>
#include <string>

namespace benchsupport {

// The `wormhole` program and the `twist` that runs both plugins, when installed.
struct WormholeTools {
    std::string wormhole;
    std::string twist;
};
std::optional<WormholeTools> findWormholeTools();

class WormholeServers {
public:
    explicit WormholeServers(const WormholeTools& tools);

    // For `wormhole --relay-url` and `--transit-helper`.
    std::string mailboxUrl() const;
    std::string transitHelper() const;
    // CPU seconds both servers have used so far.
    double cpuSeconds() const;

private:
    testsupport::TempDir dir_{"ferrovane-bench-wormhole"};
    unsigned short mailboxPort_ = 0, transitPort_ = 0;
    std::optional<testsupport::ChildProcess> mailbox_, transit_;
};

} // namespace benchsupport
