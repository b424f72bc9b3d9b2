#include "support/relay_process.hpp"

#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr std::chrono::milliseconds kPoll{20};
constexpr std::chrono::seconds kStartLimit{60};
constexpr std::chrono::seconds kStopLimit{20};

} // namespace

std::size_t countOf(std::string_view haystack, std::string_view text) {
    std::size_t n = 0;
    for (auto at = haystack.find(text); at != std::string_view::npos;
         at = haystack.find(text, at + text.size()))
        ++n;
    return n;
}

RelayProcess::RelayProcess(const std::filesystem::path& binary, std::vector<std::string> extraArgs,
                           std::pair<std::uint64_t, std::uint64_t> openFiles) {
    std::vector<std::string> args{
        binary.string(), "--dev-ca", dir_.path().string(), "--listen", "127.0.0.1", "--port", "0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string logPath = (dir_ / "relay.log").string();

    // Everything the child needs is prepared before fork: only async-signal-safe
    // calls happen between fork and exec.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            _exit(127);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (openFiles.second > 0) {
            rlimit limit{openFiles.first, openFiles.second};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }

    if (!waitForLog("listening on", kStartLimit)) {
        std::string text = log();
        stop();
        throw std::runtime_error("relay did not start: " + text);
    }
    std::string text = log();
    auto at = text.find("listening on");
    auto colon = text.find_last_of(':', text.find('\n', at));
    port_ = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
}

RelayProcess::~RelayProcess() {
    stop();
}

std::string RelayProcess::log() const {
    try {
        return readFile(dir_ / "relay.log");
    } catch (...) {
        return {};
    }
}

bool RelayProcess::running() const {
    if (exited_ || pid_ <= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
        return false;
    }
    return true;
}

bool RelayProcess::waitForLog(std::string_view text, std::chrono::milliseconds limit,
                              std::size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (countOf(log(), text) >= count)
            return true;
        if (!running())
            return countOf(log(), text) >= count;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

int RelayProcess::stop() {
    if (pid_ <= 0)
        return -1;
    if (running()) {
        kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + kStopLimit;
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kPoll);
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            exited_ = true;
            pid_ = -1;
            return -1;
        }
    }
    pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

} // namespace testsupport
