/*
 * Runs one transfer between two freshly started role processes and turns it into a Sample of time,
 * bytes and CPU seconds. This process acts as the go-between: it reads marked lines from one
 * role's output and passes what they carry to the other's input, then checks both exit codes, the
 * size and, if asked, the digests. transferOnce does the work and the functions around it add logs
 * to a failure or the relay's CPU time to a success.
 */
#include "ferrovane_system.hpp"

#include "measured_child.hpp"
#include "proc_cpu.hpp"
#include "support/temp_dir.hpp"

#include <stdexcept>

namespace benchsupport {

namespace {

// The end of a log, for an error message.
std::string tailOf(const std::string& text) {
    constexpr std::size_t kTail = 2000;
    return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

// Used while an error is being reported, where a second exception for a missing log would hide the
// first.
std::string readOrEmpty(const std::filesystem::path& file) {
    try {
        return testsupport::readFile(file);
    } catch (const std::exception&) {
        return {};
    }
}

Sample transferOnce(const std::string& endpoint, const std::filesystem::path& caFile,
                    const RelayRun& run) {
    // The roles trust the relay's development CA; nothing else in this process changes.
    const ChildOptions options{run.logFile, {"SSL_CERT_FILE=" + caFile.string()}};
    // The dash tells a role to make no digest, and a dash in the uploader's answer is likewise
    // taken as none.
    const std::string digest = run.sha256 ? "sha256" : "-";
    const auto size = std::filesystem::file_size(run.file);
    // If a later step throws, the destructors of both children kill and reap them.
    MeasuredChild uploader(
        {run.self.string(), "--role", "upload", endpoint, run.file.string(), digest}, options);
    MeasuredChild downloader(
        {run.self.string(), "--role", "download", endpoint, std::to_string(size), digest}, options);
    // awaitLine drops the lines it skips, so these waits must follow the order in which the
    // uploader prints: asking for the pin first would lose the created line.
    downloader.writeLine("@join " + uploader.awaitLine("@created "));
    downloader.writeLine("@pin " + uploader.awaitLine("@pin "));
    // From the acceptance, as the desktop client's transfer starts, to the last byte.
    downloader.awaitLine("@accepting");
    const auto start = Clock::now();
    const auto received = downloader.awaitLine("@received ");
    const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto sent = uploader.awaitLine("@sent ");
    uploader.writeLine("@done");
    // Reading both outputs to their end before waiting keeps a child from blocking on a full pipe
    // while this process waits for its exit.
    uploader.drain();
    downloader.drain();
    const auto up = uploader.wait();
    const auto down = downloader.wait();
    if (up.exitCode != 0 || down.exitCode != 0)
        throw std::runtime_error("a role failed");
    // The line holds the byte count, a blank and the digest: in "1048576 ab12" the blank is at 7,
    // so the count is the first seven characters.
    const auto blank = received.find(' ');
    const auto bytes = std::stoull(received.substr(0, blank));
    if (bytes != size)
        throw std::runtime_error("the downloader got " + std::to_string(bytes) + " bytes");
    if (run.sha256 && (sent == "-" || received.substr(blank + 1) != sent))
        throw std::runtime_error("the two digests differ");
    // The 0 is the middle's CPU time, which is unknown here; a caller that can read the servers'
    // counters adds it.
    return {seconds, bytes, up.cpuSeconds, 0, down.cpuSeconds};
}

} // namespace

Sample transferThroughEndpoint(const std::string& endpoint, const std::filesystem::path& caFile,
                               const RelayRun& run, const std::function<std::string()>& serverLog) {
    try {
        return transferOnce(endpoint, caFile, run);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) + "\nroles' log:\n" +
                                 tailOf(readOrEmpty(run.logFile)) + "\nrelay's log:\n" +
                                 tailOf(serverLog()));
    }
}

Sample transferThroughRelayProcesses(const testsupport::RelayProcess& relay, const RelayRun& run) {
    return transferThroughEndpoint(relay.endpoint(), relay.caFile(), run,
                                   [&relay] { return relay.log(); });
}

FerrovaneRelayPath::FerrovaneRelayPath(const std::filesystem::path& relayBinary, RelayRun run)
    : relay_(relayBinary), run_(std::move(run)) {}

Sample FerrovaneRelayPath::measure() {
    const double relayBefore = cpuSecondsOf(relay_.pid());
    auto sample = transferThroughRelayProcesses(relay_, run_);
    sample.middleCpu = cpuSecondsOf(relay_.pid()) - relayBefore;
    return sample;
}

} // namespace benchsupport
