// A child process for interop tests: started with extra environment
// variables, its standard output read line by line with a bounded wait, and
// ended (SIGTERM, then SIGKILL) when the object goes. Its standard error goes
// to ours, so a failing peer explains itself in the test log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace wstest {

class ChildProcess {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    ChildProcess(const std::vector<std::string>& argv, const Env& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // The next line of output, without its line feed; nullopt when none comes
    // in time or the output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);

    // Skips lines until one starts with `prefix`; gives the rest of that line.
    std::optional<std::string> waitForLine(const std::string& prefix,
                                           std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

} // namespace wstest
