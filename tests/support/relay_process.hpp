// The real ferrovane-relay binary, started for one test: development mode in a
// temporary folder, a free loopback port chosen by the relay itself (--port 0,
// read back from its "listening on" log line), its standard error captured in
// a file. The destructor stops it with SIGTERM (SIGKILL if it does not end) so
// no process outlives the test; the relay also dies with the test process.
#pragma once

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

class RelayProcess {
public:
    // `binary`: path of ferrovane-relay (tests get it from their build, e.g. a
    // compile definition with $<TARGET_FILE:ferrovane-relay>). `extraArgs` are
    // added after --dev-ca, --listen and --port. Throws when the relay does not
    // come up, with its log in the message.
    // `openFiles`, when given, is the relay's descriptor limit {soft, hard}.
    explicit RelayProcess(const std::filesystem::path& binary,
                          std::vector<std::string> extraArgs = {},
                          std::pair<std::uint64_t, std::uint64_t> openFiles = {0, 0});
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    std::uint16_t port() const { return port_; }
    // "localhost:PORT", the relay endpoint for app::endpointUrl and download URLs.
    std::string endpoint() const { return "localhost:" + std::to_string(port_); }
    // The development CA to trust (TrustCa) so clients accept the relay.
    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
    pid_t pid() const { return process_->pid(); }

    // Everything the relay has logged so far.
    std::string log() const;
    // Waits until the log holds `text` `count` times; false when the limit ran
    // out or the relay exited first.
    bool waitForLog(std::string_view text,
                    std::chrono::milliseconds limit = std::chrono::seconds(60),
                    std::size_t count = 1) const;
    // Sends SIGTERM and waits; the exit status, or -1 when it had to be killed.
    int stop();
    bool running() const;

private:
    TempDir dir_{"ferrovane-relay"};
    std::optional<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

// How often `text` occurs in `haystack`.
std::size_t countOf(std::string_view haystack, std::string_view text);

} // namespace testsupport
