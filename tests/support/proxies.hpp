// Real proxies for tests, each its own process on a free loopback port:
// tinyproxy (HTTP CONNECT, optional Basic auth) and microsocks (SOCKS5, optional
// user/password). Each is stopped by its destructor, by the process id it started.
#pragma once

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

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
