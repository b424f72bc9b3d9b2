// Real proxies for tests, each its own process on a free loopback port:
// tinyproxy (HTTP CONNECT, optional Basic auth) and microsocks (SOCKS5, optional
// user/password). Also the child-process, port and environment helpers they and
// other test servers share. Everything a helper starts is stopped by its
// destructor, by the process id it started.
#pragma once

#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A program started with its standard output and error going to `logFile`.
// The destructor sends SIGTERM, waits, and sends SIGKILL if it has not ended.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& logFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running(); // false once it has ended (it is then reaped)
    void stop();
    // Waits until something accepts TCP connections on 127.0.0.1:port; false if
    // the process ends first or nothing accepts within `limit`.
    bool waitUntilAccepting(unsigned short port,
                            std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::string log() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::filesystem::path logFile_;
};

// A loopback port that was free a moment ago. Another process may take it
// before ours binds it, so starters retry with a fresh port when that happens.
unsigned short freeLoopbackPort();

// Sets, replaces or removes environment variables and restores every one it
// touched when it goes.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);
    // Removes every proxy variable libcurl reads, so a test starts direct.
    void clearProxies();

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

struct Credentials {
    std::string user;
    std::string password;
};

class TinyProxy {
public:
    // CONNECT is allowed to `connectPorts` only; none allows every port.
    // With `basicAuth` every request must carry these credentials.
    explicit TinyProxy(std::vector<unsigned short> connectPorts = {},
                       std::optional<Credentials> basicAuth = std::nullopt);

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port>", with "user:password@" when given.
    std::string url(const std::optional<Credentials>& credentials = std::nullopt) const;
    // tinyproxy's log file (its CONNECT lines show which tunnels it opened).
    std::string log() const;

private:
    TempDir dir_{"ferrovane-tinyproxy"};
    unsigned short port_ = 0;
    std::optional<ChildProcess> process_;
};

class MicroSocks {
public:
    // With `auth` clients must log in with these credentials.
    explicit MicroSocks(std::optional<Credentials> auth = std::nullopt);

    unsigned short port() const { return port_; }
    // "<scheme>://127.0.0.1:<port>" ("socks5" or "socks5h"), with credentials when given.
    std::string url(const std::string& scheme,
                    const std::optional<Credentials>& credentials = std::nullopt) const;

private:
    TempDir dir_{"ferrovane-microsocks"};
    unsigned short port_ = 0;
    std::optional<ChildProcess> process_;
};

} // namespace testsupport
