// magic-wormhole through its own servers on loopback: `wormhole send` and
// `wormhole receive` with a fixed code and --no-listen on both sides, so the
// bytes go through the transit relay rather than straight between the two.
// wormhole encrypts with its own protocol (SPAKE2, then NaCl secretbox records)
// rather than TLS. The receiver writes the file under /dev/shm, removed after
// each transfer.
#pragma once

#include "transfer_system.hpp"
#include "wormhole_servers.hpp"

#include <filesystem>

namespace benchsupport {

class WormholePath : public TransferSystem {
public:
    WormholePath(const WormholeTools& tools, std::filesystem::path file);
    ~WormholePath() override;
    std::string name() const override { return "wormhole send -> transit relay -> receive"; }
    Sample measure() override;

private:
    WormholeTools tools_;
    std::filesystem::path file_;
    std::filesystem::path received_;
    WormholeServers servers_;
};

} // namespace benchsupport
