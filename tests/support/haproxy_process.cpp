/*
 * Runs haproxy as a ChildProcess on a free loopback port, with configuration and log in a
 * temporary folder. The constructor makes up to kAttempts starts, each with a new port and a
 * configuration written for it.
 */
#include "support/haproxy_process.hpp"

#include "support/loopback_port.hpp"

#include <stdexcept>

namespace testsupport {

namespace {

// Debian puts haproxy in /usr/sbin, which a non-root PATH may lack.
std::string haproxyProgram() {
    return std::filesystem::exists("/usr/sbin/haproxy") ? "/usr/sbin/haproxy" : "haproxy";
}

constexpr int kAttempts = 5;

} // namespace

HaproxyProcess::HaproxyProcess(const std::function<std::string(unsigned short port)>& config) {
    const auto file = dir_ / "haproxy.cfg";
    std::string lastLog;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const unsigned short port = freeLoopbackPort();
        writeFile(file, config(port));
        ChildProcess::Options options;
        options.log = dir_ / "haproxy.log";
        options.dieWithParent = true;
        process_.emplace(std::vector<std::string>{haproxyProgram(), "-db", "-f", file.string()},
                         options);
        // If another process took the port, that one may answer while haproxy is ending, so the
        // child is checked once more after the connection.
        if (process_->waitUntilAccepting(port) && process_->running()) {
            port_ = port;
            return;
        }
        // Read before the next attempt, which empties the same log file, so the exception carries
        // the last attempt's account.
        lastLog = process_->account();
        process_.reset();
    }
    throw std::runtime_error("haproxy did not start: " + lastLog);
}

std::string HaproxyProcess::log() const {
    return process_->log();
}

std::filesystem::path HaproxyProcess::writeCombinedPem(const std::filesystem::path& cert,
                                                       const std::filesystem::path& key,
                                                       const std::filesystem::path& out) {
    const std::string certText = readFile(cert), keyText = readFile(key);
    // An empty text counts as unreadable, so no PEM file is written with one half missing.
    if (certText.empty() || keyText.empty())
        throw std::runtime_error("cannot read " + cert.string() + " or " + key.string());
    writeFile(out, certText + keyText);
    return out;
}

} // namespace testsupport
