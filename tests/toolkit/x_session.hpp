// Helpers of the window tests: child processes with piped standard streams, a private
// Xvfb server, xdotool input, and screenshots read back as pixels.
// Every wait has a deadline; every process started here is ended by its owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace xtest {

using Clock = std::chrono::steady_clock;
inline constexpr auto defaultWait = std::chrono::seconds(60);

// Finds a program on PATH; empty when absent.
std::string findProgram(const std::string& name);

class Process {
public:
    // Starts argv[0] (looked up on PATH) with extra "NAME=value" environment entries.
    // With pipes, its standard input and output are ours to write and read. passFd, when
    // set, becomes the child's descriptor 3. errorLog, when set, receives its standard
    // error, so that a failure can quote what the program said before it died.
    static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& environment, bool pipes,
                                          std::string& error, int passFd = -1,
                                          const std::filesystem::path& errorLog = {});
    ~Process(); // ends the process if it still runs: SIGTERM, then SIGKILL

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    bool writeLine(const std::string& line);
    void closeInput();

    // The first unread output line that pred accepts; earlier unread lines stay unread.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& pred,
                                           Clock::duration limit = defaultWait);
    std::optional<std::string> waitForPrefix(const std::string& prefix,
                                             Clock::duration limit = defaultWait);

    // Every output line so far, read or not.
    const std::vector<std::string>& transcript() const { return transcript_; }

    // Reads until the process closes its output; false when the limit came first.
    bool drain(Clock::duration limit = defaultWait);

    // The exit status, or nothing when the process did not end in time.
    std::optional<int> wait(Clock::duration limit = defaultWait);

    // The exit status if the process has ended, without waiting.
    std::optional<int> exitStatus() { return wait(Clock::duration::zero()); }

    // "ended with status N" or "still running", followed by its standard error when that
    // went to an errorLog.
    std::string account();

    Process() = default; // use start()

private:
    bool readMore(Clock::time_point deadline);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::filesystem::path errorLog_;
    std::string buffer_;
    std::deque<std::string> unread_;
    std::vector<std::string> transcript_;
};

// Runs a program to its end and returns its exit status and standard output.
struct RunResult {
    int status = -1;
    std::string output;
};
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

struct Pixel {
    int r = 0, g = 0, b = 0;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    Pixel at(int x, int y) const {
        const auto i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    bool operator==(const Image&) const = default;
};

// A private X server on a display number of its own choosing.
class XServer {
public:
    // Null with a reason when Xvfb is missing or does not start.
    static std::unique_ptr<XServer> start(std::string& error);

    const std::string& display() const { return display_; } // ":N"
    std::vector<std::string> environment() const { return {"DISPLAY=" + display_}; }

    RunResult xdotool(const std::vector<std::string>& args) const;

    // A screenshot of the whole screen (import -window root), saved as PNG under path and
    // read back. Retaken until two shots in a row agree, so a frame being drawn is not
    // caught halfway.
    std::optional<Image> screenshot(const std::filesystem::path& path) const;

    // Sends WM_DELETE_WINDOW, as a window manager's close button does.
    bool closeWindow(unsigned long window) const;

    XServer() = default; // use start()

private:
    std::unique_ptr<Process> server_;
    std::string display_;
};

} // namespace xtest
