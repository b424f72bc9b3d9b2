// A program started for a test, by its process id: argv and extra environment,
// standard input from a pipe or /dev/null, standard output into a pipe read line
// by line, into a log file or left as ours. Every wait has a limit. The
// destructor ends the program (SIGTERM, then SIGKILL when it does not go) so
// none outlives its test.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

inline constexpr std::chrono::milliseconds kChildWait = std::chrono::seconds(60);

class ChildProcess {
public:
    struct Options {
        // Extra "NAME=value" entries, each replacing a variable of that name.
        std::vector<std::string> environment;
        // Standard input from a pipe (writeLine, closeInput); else from /dev/null.
        bool pipeInput = false;
        // Standard output into a pipe (waitForLine, transcript); else to `log`.
        bool pipeOutput = false;
        // Replaced by standard error, and by standard output when that is not
        // piped; with no log they stay ours, so a program explains itself in the
        // test's output.
        std::filesystem::path log;
        // Becomes the program's descriptor 3 when set.
        int passFd = -1;
        // The program's limit of open descriptors {soft, hard}, when hard is not 0.
        std::pair<std::uint64_t, std::uint64_t> openFiles{0, 0};
        // SIGKILL to the program when the thread that started it ends, so that a
        // test that dies leaves nothing behind.
        bool dieWithParent = false;
    };

    // argv[0] without a '/' is looked up on PATH. Throws std::runtime_error when
    // the program cannot be started, with the reason.
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    // Standard output and error to `logFile`.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& logFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // False once it has ended (it is then reaped).
    bool running() const;
    // How it ended, as a shell says it: the exit code, or 128 + the signal that
    // ended it; none while it still runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = kChildWait) const;
    std::optional<int> exitStatus() const { return wait(std::chrono::milliseconds(0)); }
    // Whether a signal ended it rather than an exit; false while it runs.
    bool endedBySignal() const;
    // SIGTERM, a while to go, then SIGKILL. How it ended, as wait() gives it;
    // none when it had to be killed.
    std::optional<int> stop();

    bool writeLine(const std::string& line);
    void closeInput();
    // The first unread output line that `accepts` takes; earlier unread lines stay
    // unread. None when the limit comes first or the output ends.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& accepts,
                                           std::chrono::milliseconds limit = kChildWait);
    std::optional<std::string> waitForPrefix(const std::string& prefix,
                                             std::chrono::milliseconds limit = kChildWait);
    // Every output line so far, read or not.
    const std::vector<std::string>& transcript() const { return transcript_; }
    // Reads until the program closes its output; false when the limit came first.
    bool drain(std::chrono::milliseconds limit = kChildWait);

    // Waits until something accepts TCP connections on 127.0.0.1:port; false if
    // the program ends first or nothing accepts within `limit`.
    bool waitUntilAccepting(unsigned short port, std::chrono::milliseconds limit = kChildWait);

    // What the program wrote to its log so far (empty without one).
    std::string log() const;
    // "ended with status N" or "still running", then the log when there is one.
    std::string account() const;

private:
    bool readMore(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    mutable bool ended_ = false;
    mutable int status_ = 0; // as waitpid gives it
    std::filesystem::path log_;
    std::string buffer_;
    std::deque<std::string> unread_;
    std::vector<std::string> transcript_;
};

// The full path of a program on PATH; empty when there is none.
std::string findProgram(const std::string& name);

// A program run to its end with its output piped: its status as wait() gives it
// (-1 when it could not start or did not end in time) and its output (the reason
// when it could not start).
struct ProgramRun {
    int status = -1;
    std::string output;
};
ProgramRun runProgram(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment = {});

} // namespace testsupport
