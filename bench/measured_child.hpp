// A program the benchmark starts for one transfer: its standard input and
// output are pipes to us (standard error goes to a log file, or into the same
// pipe), and when it ends, wait4 gives the CPU time it used, all its threads
// and any children it waited for. The destructor kills (SIGKILL) and reaps it
// if it is still running, by its own process id.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

struct ChildOptions {
    std::filesystem::path errorLog;       // standard error; empty: into the output pipe
    std::vector<std::string> environment; // "NAME=value", added to ours
};

class MeasuredChild {
public:
    MeasuredChild(const std::vector<std::string>& argv, const ChildOptions& options);
    ~MeasuredChild();
    MeasuredChild(const MeasuredChild&) = delete;
    MeasuredChild& operator=(const MeasuredChild&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of its output, without the newline; empty at the end of it.
    std::optional<std::string> readLine();
    // Reads lines until one starts with `prefix` and returns the rest of it;
    // throws when the output ends first.
    std::string awaitLine(std::string_view prefix);
    // Reads and drops the rest of its output, so it never blocks on a full pipe.
    void drain();
    // Writes one line to its standard input.
    void writeLine(const std::string& line);

    struct Ended {
        int exitCode = -1; // -1 when a signal ended it
        double cpuSeconds = 0;
    };
    // Waits until it ends (once; later calls return the same).
    Ended wait();

private:
    std::string name_;
    pid_t pid_ = -1;
    int in_ = -1;  // its standard input
    int out_ = -1; // its standard output
    std::string pending_;
    std::optional<Ended> ended_;
};

} // namespace benchsupport
