// Client -> ferrovane-relay -> libcurl: an uploading app::Client, the relay and
// a downloading process (its WebSocket client and the libcurl GET), each a
// process of its own: the uploader and the downloader are this benchmark
// started again with a role (relay_roles.hpp).
#pragma once

#include "support/relay_process.hpp"
#include "transfer_system.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace benchsupport {

struct RelayRun {
    std::filesystem::path self;    // this program, to start the roles
    std::filesystem::path file;    // what the uploader offers
    std::filesystem::path logFile; // the roles' standard error
    bool sha256 = false;           // both roles digest the bytes, compared here
};

// One transfer through the relay; Sample::middleCpu is left 0. Throws when a
// role fails or the digests differ.
Sample transferThroughRelayProcesses(const testsupport::RelayProcess& relay, const RelayRun& run);

// The same through any endpoint that speaks the relay's protocol (HAProxy in
// front of relay nodes), whose certificate chains to a CA in `caFile`;
// `serverLog` gives what to show of the servers when it fails.
Sample transferThroughEndpoint(const std::string& endpoint, const std::filesystem::path& caFile,
                               const RelayRun& run, const std::function<std::string()>& serverLog);

class FerrovaneRelayPath : public TransferSystem {
public:
    FerrovaneRelayPath(const std::filesystem::path& relayBinary, RelayRun run);
    std::string name() const override { return "Client -> ferrovane-relay -> libcurl"; }
    Sample measure() override;

private:
    testsupport::RelayProcess relay_;
    RelayRun run_;
};

} // namespace benchsupport
