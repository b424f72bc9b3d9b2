// The real ferrovane-relay binary, started for one test: development mode in a
// temporary folder, a free loopback port chosen by the relay itself (--port 0,
// read back from its "listening on" log line), its standard error captured in
// a file. The destructor stops it with SIGTERM (SIGKILL if it does not end) so
// no process outlives the test; the relay also dies with the thread that
// started it (or started it again). It can be killed and started again on the
// same port with the same certificate, as a node that crashed and came back.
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

    // Everything the current run of the relay has logged so far.
    std::string log() const;
    // The logs of every run so far, each under a heading.
    std::string logOfEveryRun() const;
    // Waits until the log holds `text` `count` times; false when the limit ran
    // out or the relay exited first.
    bool waitForLog(std::string_view text,
                    std::chrono::milliseconds limit = std::chrono::seconds(60),
                    std::size_t count = 1) const;
    // Sends SIGTERM and waits; the exit status, or -1 when it had to be killed.
    int stop();
    // SIGKILL, and waits until it has gone.
    void kill();
    // Starts it again after it ended (or stops it first), on the same port, with
    // the certificate of its first run and the same arguments; its log starts
    // afresh. Throws as the constructor does.
    void restart();
    bool running() const;
    // Whether it was started with --log-format json, which logs events as JSON.
    bool jsonLog() const;
    // How the last run ended, as a shell says it; none while it runs.
    std::optional<int> exitStatus() const { return process_->exitStatus(); }

private:
    void launch(std::vector<std::string> args);
    std::filesystem::path logFile(int run) const;
    // What its log says once it listens, in its log's format.
    std::string_view listeningMarker() const;

    TempDir dir_{"ferrovane-relay"};
    std::filesystem::path binary_;
    std::vector<std::string> extraArgs_;
    std::pair<std::uint64_t, std::uint64_t> openFiles_;
    std::optional<ChildProcess> process_;
    std::uint16_t port_ = 0;
    int runs_ = 0;
};

// How often `text` occurs in `haystack`.
std::size_t countOf(std::string_view haystack, std::string_view text);

// The port at the end of the first line of `log` that holds `text` ("... on
// 127.0.0.1:PORT"); 0 when there is no such line.
std::uint16_t portInLog(std::string_view log, std::string_view text);

} // namespace testsupport
