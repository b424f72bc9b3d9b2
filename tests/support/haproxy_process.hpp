// A real HAProxy started for one test from the configuration the test writes:
// in the foreground (-db), so it stays our child and its log (standard error)
// lands in a file; ready once its frontend accepts on loopback; stopped by the
// destructor, by the process id it started.
#pragma once

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

class HaproxyProcess {
public:
    // `config` gives haproxy.cfg for the loopback port its frontend is to bind;
    // a port another process takes meanwhile is tried again with a fresh one.
    // Throws when haproxy does not come up, with its log in the message.
    explicit HaproxyProcess(const std::function<std::string(unsigned short port)>& config);
    HaproxyProcess(const HaproxyProcess&) = delete;
    HaproxyProcess& operator=(const HaproxyProcess&) = delete;

    unsigned short port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    // "localhost:<port>", the form of a relay endpoint.
    std::string endpoint() const { return "localhost:" + std::to_string(port_); }
    // What haproxy logged (with "log stderr ..." in the configuration).
    std::string log() const;

    // One PEM file of a certificate and its key, as "bind ... ssl crt" takes it.
    static std::filesystem::path writeCombinedPem(const std::filesystem::path& cert,
                                                  const std::filesystem::path& key,
                                                  const std::filesystem::path& out);

private:
    TempDir dir_{"ferrovane-haproxy"};
    unsigned short port_ = 0;
    std::optional<ChildProcess> process_;
};

} // namespace testsupport
