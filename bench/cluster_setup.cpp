#include "cluster_setup.hpp"

#include "proc_status.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace benchsupport {

namespace {

// Both paths are fixed when the benchmark is built.
const std::filesystem::path kRelay = FERROVANE_RELAY_BINARY;
const std::filesystem::path kHaproxyConfig = FERROVANE_HAPROXY_CFG;

// Everything comes from 127.0.0.1 (or a few hundred loopback addresses behind
// HAProxy), far beyond the per-address defaults; the log limit stays out of the
// way so the logs count what happened.
std::vector<std::string> raisedLimits() {
    return {"--max-connections", "20000", "--max-per-address",          "20000",
            "--max-channels",    "20000", "--max-channels-per-address", "20000",
            "--log-rate",        "100000"};
}

// HAProxy asks for 2 x maxconn descriptors and some of its own with this configuration
// (and refuses to start when it cannot have them): 17 with two threads, 56 with fifteen,
// since it runs a thread per core, each with its own poller and wake-up pipe. The rest
// is margin.
std::size_t haproxyOwnDescriptors() {
    return 40 + 4 * std::size_t{std::max(1u, std::thread::hardware_concurrency())};
}

} // namespace

// Lifts the soft limit to the hard one and returns the hard one. If the limit cannot be read the
// answer is 1024, and an unlimited one becomes 1048576, so that callers can calculate with it.
std::size_t raiseDescriptorLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 1024;
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_max == RLIM_INFINITY ? 1 << 20 : static_cast<std::size_t>(rl.rlim_max);
}

unsigned haproxyMaxconnFor(std::size_t descriptorLimit) {
    return static_cast<unsigned>((descriptorLimit - haproxyOwnDescriptors()) / 2);
}

std::unique_ptr<testsupport::RelayCluster>
startCluster(unsigned maxconn, std::vector<std::string> nodeArgs, bool plainToNodes) {
    testsupport::RelayCluster::Options options;
    options.plainToNodes = plainToNodes;
    options.nodes = kClusterNodes;
    options.nodeArgs = raisedLimits();
    options.nodeArgs.insert(options.nodeArgs.end(), nodeArgs.begin(), nodeArgs.end());
    options.proxyArgs = {"--maxconn", std::to_string(maxconn)};
    return std::make_unique<testsupport::RelayCluster>(kRelay, kHaproxyConfig, options);
}

// Runs the same binary with the same limits as the cluster's nodes, which keeps the two
// comparable.
std::unique_ptr<testsupport::RelayProcess> startSingleRelay() {
    return std::make_unique<testsupport::RelayProcess>(kRelay, raisedLimits());
}

// Joins the files with nothing in between, so each has to end with a line break. Returns out so
// that the call can stand as an argument.
std::filesystem::path writeCaBundle(const testsupport::RelayCluster& cluster,
                                    const std::vector<std::filesystem::path>& others,
                                    const std::filesystem::path& out) {
    std::string bundle = testsupport::readFile(cluster.caBundle());
    for (const auto& ca : others)
        bundle += testsupport::readFile(ca);
    testsupport::writeFile(out, bundle);
    return out;
}

// Finds the one direct child of this process with that name, and throws when there is none or more
// than one, since the figures could then belong to the wrong process. Linux cuts the name in stat
// to 15 characters, so a longer program name does not match.
pid_t childRunning(std::string_view program) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        // Entries that are not processes, and processes that have just ended, give no line here
        // and are passed over.
        std::ifstream stat(it->path() / "stat");
        std::string text;
        if (!std::getline(stat, text))
            continue;
        // "PID (COMM) STATE PPID ...": the name may hold blanks and parentheses.
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        // In "4242 (haproxy) S 4200 ..." the parent is 4200, and stol reads 4242 because it stops
        // at the blank.
        if (rest && parent == ::getpid() && text.substr(open + 1, close - open - 1) == program)
            found.push_back(static_cast<pid_t>(std::stol(text)));
    }
    if (found.size() != 1)
        throw std::runtime_error(std::to_string(found.size()) + " children run " +
                                 std::string(program));
    return found.front();
}

// Counts the entries of the process's fd directory; one that cannot be opened gives 0 rather than
// an exception.
std::size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

long rssKiB(pid_t pid) {
    return procStatusKiB(pid, "VmRSS");
}

std::string mib(long kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
    return text;
}

} // namespace benchsupport
