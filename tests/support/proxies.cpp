#include "support/proxies.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool accepts(unsigned short port) {
    Socket s;
    const sockaddr_in addr = loopback(port);
    return s.fd() >= 0 &&
           ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::string withCredentials(const std::string& scheme, unsigned short port,
                            const std::optional<Credentials>& credentials) {
    std::string url = scheme + "://";
    if (credentials)
        url += credentials->user + ":" + credentials->password + "@";
    return url + "127.0.0.1:" + std::to_string(port);
}

// Runs `start` with fresh ports until the started process accepts on its port;
// a port taken by someone else in between makes the process fail, not the test.
template <typename Start>
unsigned short startOnFreePort(std::optional<ChildProcess>& process, Start start,
                               const char* what) {
    std::string lastLog;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const unsigned short port = freeLoopbackPort();
        start(port);
        if (process->waitUntilAccepting(port) && process->running())
            return port;
        lastLog = process->log();
        process.reset();
    }
    throw std::runtime_error(std::string(what) + " did not start: " + lastLog);
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& logFile)
    : logFile_(logFile) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::running() {
    if (reaped_)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
        reaped_ = true;
    return !reaped_;
}

void ChildProcess::stop() {
    if (!running())
        return;
    ::kill(pid_, SIGTERM);
    // A loaded machine may take a while to schedule the child's exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
}

bool ChildProcess::waitUntilAccepting(unsigned short port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running())
            return false;
        if (accepts(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string ChildProcess::log() const {
    return readFile(logFile_);
}

unsigned short freeLoopbackPort() {
    Socket s;
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (s.fd() < 0 || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot find a free loopback port");
    return ntohs(addr.sin_port);
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void ScopedEnv::remember(const std::string& name) {
    if (saved_.count(name))
        return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

void ScopedEnv::clearProxies() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unset(name);
}

TinyProxy::TinyProxy(std::vector<unsigned short> connectPorts,
                     std::optional<Credentials> basicAuth) {
    const auto config = dir_ / "tinyproxy.conf";
    const auto logFile = dir_ / "tinyproxy.log";
    port_ = startOnFreePort(
        process_,
        [&](unsigned short port) {
            std::string text = "Port " + std::to_string(port) +
                               "\n"
                               "Listen 127.0.0.1\n"
                               "Allow 127.0.0.1\n"
                               "Timeout 600\n"
                               "MaxClients 50\n"
                               "LogLevel Connect\n"
                               "LogFile \"" +
                               logFile.string() + "\"\n";
            // Without any ConnectPort line tinyproxy allows CONNECT to every port.
            for (const unsigned short p : connectPorts)
                text += "ConnectPort " + std::to_string(p) + "\n";
            if (basicAuth)
                text += "BasicAuth " + basicAuth->user + " " + basicAuth->password + "\n";
            writeFile(config, text);
            process_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", config.string()},
                             dir_ / "tinyproxy.out");
        },
        "tinyproxy");
}

std::string TinyProxy::url(const std::optional<Credentials>& credentials) const {
    return withCredentials("http", port_, credentials);
}

std::string TinyProxy::log() const {
    return readFile(dir_ / "tinyproxy.log");
}

MicroSocks::MicroSocks(std::optional<Credentials> auth) {
    port_ = startOnFreePort(
        process_,
        [&](unsigned short port) {
            std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p",
                                          std::to_string(port)};
            if (auth)
                argv.insert(argv.end(), {"-u", auth->user, "-P", auth->password});
            process_.emplace(argv, dir_ / "microsocks.out");
        },
        "microsocks");
}

std::string MicroSocks::url(const std::string& scheme,
                            const std::optional<Credentials>& credentials) const {
    return withCredentials(scheme, port_, credentials);
}

} // namespace testsupport
