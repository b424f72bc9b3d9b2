// A real redis-server started for one test: a free loopback port, a Unix socket
// and an append-only file in its own temporary folder (no RDB snapshots), so that
// a restart on the same port finds the data again. It dies with the test.
#pragma once

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class RedisServer {
public:
    // The running server's process id.
    pid_t pid() const { return process_->pid(); }
    struct Options {
        // Given, clients must AUTH with it (--requirepass).
        std::string password;
        // Added to redis-server's command line at every start, e.g. --key-load-delay.
        std::vector<std::string> extraArgs;
    };

    // Whether redis-server is installed; tests skip without it.
    static bool available();

    // Starts it and waits until it accepts commands. Throws when it cannot start,
    // with its log.
    explicit RedisServer(Options options = {});
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    unsigned short port() const { return port_; }
    // "redis://[:PASSWORD@]127.0.0.1:PORT/DATABASE", with the server's password.
    std::string url(unsigned database = 0) const;
    const std::filesystem::path& socketPath() const { return socket_; }

    // SIGTERM: redis-server writes out its append-only file and exits.
    void stop();
    // SIGKILL: gone at once; the last second of writes may be lost. A paused
    // server is killed as it is.
    void kill();
    // SIGSTOP and SIGCONT: a server that stalls with its connections open.
    void pause();
    void resume();
    // Starts it again on the same port and folder. Throws when it cannot start.
    void restart();
    bool running() const;
    // What the current run has logged.
    std::string log() const;

private:
    // False when it ended before it was ready (the port was taken).
    bool launch();

    TempDir dir_{"ferrovane-redis"};
    Options options_;
    std::filesystem::path socket_;
    unsigned short port_ = 0;
    int runs_ = 0;
    std::optional<ChildProcess> process_;
};

} // namespace testsupport
