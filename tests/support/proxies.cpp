/*
 * Starts tinyproxy and microsocks as child processes and builds the URLs that clients use to reach
 * them. Both constructors give startOnFreePort() a lambda that launches the program on a given
 * port, and keep the port that worked. tinyproxy takes its settings from a file written for each
 * attempt, microsocks from its command line.
 */
#include "support/proxies.hpp"

#include "support/loopback_port.hpp"

#include <stdexcept>

namespace testsupport {

namespace {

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
        // `start` must fill `process`, which is used right after; the callers' lambdas do so by
        // assigning the same process_ member that they pass in.
        start(port);
        // Something else on the port could accept as well, so the child itself must still be
        // running.
        if (process->waitUntilAccepting(port) && process->running())
            return port;
        // Only the last attempt's output is kept for the exception, and it has to be read before
        // reset() destroys the process object.
        lastLog = process->log();
        process.reset();
    }
    throw std::runtime_error(std::string(what) + " did not start: " + lastLog);
}

} // namespace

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
            // With -d tinyproxy stays in the foreground, so the child we hold is the proxy itself
            // and not a parent that exits at once.
            process_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", config.string()},
                             dir_ / "tinyproxy.out");
        },
        "tinyproxy");
}

// The credentials are the caller's and are not compared with basicAuth, so a test can also build a
// URL with wrong ones or none.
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
            // Without these options microsocks asks for no login.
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
