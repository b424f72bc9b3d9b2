/*
 * Runs the relay as a child process and learns from its log file when it listens and on which
 * port. The constructor and restart() both go through launch(), which starts a numbered run with
 * its own log and waits for the listening line. The first run lets the relay pick its port and
 * make its certificate; later runs are given both again, so clients need not change anything.
 */
#include "support/relay_process.hpp"

#include <csignal>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

constexpr std::chrono::milliseconds kPoll{20};
constexpr std::chrono::seconds kStartLimit{60};

} // namespace

// Counts without overlap: "aa" occurs twice in "aaaa". The text must not be empty, or the search
// would never move on.
std::size_t countOf(std::string_view haystack, std::string_view text) {
    std::size_t n = 0;
    for (auto at = haystack.find(text); at != std::string_view::npos;
         at = haystack.find(text, at + text.size()))
        ++n;
    return n;
}

std::uint16_t portInLog(std::string_view log, std::string_view text) {
    const auto at = log.find(text);
    if (at == std::string_view::npos)
        return 0;
    const auto colon = log.find_last_of(':', log.find('\n', at));
    // A colon before the text belongs to an earlier part of the log, so this line has no port.
    if (colon == std::string_view::npos || colon < at)
        return 0;
    // Six characters cover the five digits of the largest port, and stoi stops at the first
    // character that is no digit: "40123\n" gives 40123.
    return static_cast<std::uint16_t>(std::stoi(std::string(log.substr(colon + 1, 6))));
}

RelayProcess::RelayProcess(const std::filesystem::path& binary, std::vector<std::string> extraArgs,
                           std::pair<std::uint64_t, std::uint64_t> openFiles)
    : binary_(binary), extraArgs_(std::move(extraArgs)), openFiles_(openFiles) {
    launch({"--dev-ca", dir_.path().string(), "--port", "0"});
    std::string text = log();
    // "listening on 127.0.0.1:PORT", or "endpoint":"127.0.0.1:PORT" in the JSON line.
    const auto at = text.find(listeningMarker());
    // In JSON the address ends at the closing quote of the endpoint value, in text at the end of
    // the line. The last colon before that end precedes the port.
    const std::string_view endpointKey = "\"endpoint\":\"";
    const auto end = jsonLog() ? text.find('"', text.find(endpointKey, at) + endpointKey.size())
                               : text.find('\n', at);
    const auto colon = text.find_last_of(':', end);
    port_ = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
}

void RelayProcess::launch(std::vector<std::string> args) {
    args.insert(args.begin(), {binary_.string(), "--listen", "127.0.0.1"});
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    ChildProcess::Options options;
    // Counting up first gives each run a file of its own, so logOfEveryRun() can still read the
    // earlier ones.
    options.log = logFile(++runs_);
    options.openFiles = openFiles_;
    options.dieWithParent = true;
    process_.emplace(args, options);

    if (!waitForLog(listeningMarker(), kStartLimit)) {
        std::string text = log();
        stop();
        throw std::runtime_error("relay did not start: " + text);
    }
}

bool RelayProcess::jsonLog() const {
    // Only the two-argument form is recognised. Writing i + 1 < size() also copes with an empty
    // list, where size() - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < extraArgs_.size(); ++i)
        if (extraArgs_[i] == "--log-format" && extraArgs_[i + 1] == "json")
            return true;
    return false;
}

std::string_view RelayProcess::listeningMarker() const {
    return jsonLog() ? "\"event\":\"listening\"" : "listening on";
}

std::filesystem::path RelayProcess::logFile(int run) const {
    return run == 1 ? dir_ / "relay.log" : dir_ / ("relay-" + std::to_string(run) + ".log");
}

void RelayProcess::kill() {
    // The signal goes out only while the process runs, as the pid of one that has ended may be
    // reused.
    if (process_->running()) {
        ::kill(process_->pid(), SIGKILL);
        process_->wait();
    }
}

void RelayProcess::restart() {
    // The old run must be gone before the new one can bind the same port.
    stop();
    // --dev-ca would make a new CA, which neither the clients nor a proxy trust.
    launch({"--cert", (dir_ / "cert.pem").string(), "--key", (dir_ / "key.pem").string(), "--port",
            std::to_string(port_)});
}

std::string RelayProcess::log() const {
    return process_->log();
}

std::string RelayProcess::logOfEveryRun() const {
    std::string all;
    for (int run = 1; run <= runs_; ++run)
        all += "--- run " + std::to_string(run) + "\n" + readFile(logFile(run));
    return all;
}

bool RelayProcess::running() const {
    return process_->running();
}

bool RelayProcess::waitForLog(std::string_view text, std::chrono::milliseconds limit,
                              std::size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (countOf(log(), text) >= count)
            return true;
        // The relay may have logged the text between the count above and its exit, so the log is
        // counted once more after its end.
        if (!running())
            return countOf(log(), text) >= count;
        // Checked after the log, so even a limit of zero looks at it once.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

int RelayProcess::stop() {
    const auto status = process_->stop();
    return status && !process_->endedBySignal() ? *status : -1;
}

} // namespace testsupport
