/*
 * Starts a program with fork and exec and follows it to its end. The constructor waits on a
 * close-on-exec pipe that either ends, because exec took place, or brings the child's errno, which
 * it throws. Later, running() reaps the child and keeps its status in ended_ and status_, on which
 * wait, endedBySignal and stop build. Output passes through readMore, which cuts it into lines for
 * waitForLine, drain and the transcript.
 */
#include "support/child_process.hpp"

#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPoll{20};
// A loaded machine may take a while to schedule a child's exit.
constexpr std::chrono::seconds kStopGrace{20};

// Owns one descriptor, so a throw halfway through the ChildProcess constructor closes the ones
// opened so far. The value -1 means none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Both ends stay -1 until open(), so a pipe that was not asked for passes through reset and
// release without effect, and the member it ends up in is -1 too.
struct Pipe {
    Fd read, write;
    void open() {
        int fds[2];
        // O_CLOEXEC keeps these ends out of other children: a write end inherited elsewhere would
        // hold the pipe open, and its reader would never see the end.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// Setting -1 makes a second call do nothing, and tells writeLine and readMore that the pipe is
// gone.
void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A deadline in the past gives 0, since poll takes a negative timeout as waiting without limit.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Our environment with `extra` "NAME=value" entries put in place of their namesakes.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const auto& entry : extra) {
        // The name keeps its '=', so an entry for PATH removes "PATH=..." but not "PATHEXT=...".
        // When extra names a variable twice, the later entry wins.
        const auto name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(entry);
    }
    return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged until execve. The closing
// null is how execve finds the end of the array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Tells the parent why the child could not exec, then ends the child.
ChildProcess::Options loggingTo(const std::filesystem::path& logFile) {
    ChildProcess::Options options;
    options.log = logFile;
    return options;
}

// Sends errno to the constructor's read in the parent, saving it before write can change it. _exit
// skips the exit handlers and stdio buffers copied from the parent, which would otherwise run or
// be flushed twice.
[[noreturn]] void childFailed(int reportFd) {
    const int error = errno;
    [[maybe_unused]] const auto ignored = ::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& logFile)
    : ChildProcess(argv, loggingTo(logFile)) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options)
    : log_(options.log) {
    if (argv.empty())
        throw std::runtime_error("no program to start");
    // The PATH search allocates memory, so it is done here rather than by an exec variant in the
    // child.
    const std::string program =
        argv[0].find('/') == std::string::npos ? findProgram(argv[0]) : argv[0];
    if (program.empty())
        throw std::runtime_error("cannot start " + argv[0] + ": not found on PATH");

    // Everything the child needs is made before fork: between fork and exec only
    // async-signal-safe calls happen.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWith(options.environment);
    const auto argp = pointers(args);
    const auto envp = pointers(env);
    const std::string logPath = log_.string();
    Pipe input, output, report;
    if (options.pipeInput)
        input.open();
    if (options.pipeOutput)
        output.open();
    report.open();
    // Above descriptor 3, so that passing a descriptor as 3 cannot replace it.
    Fd reportWrite(::fcntl(report.write.get(), F_DUPFD_CLOEXEC, 10));
    report.write.reset();
    if (reportWrite.get() < 0)
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                                 std::strerror(errno));
    // Taken before fork, so the child can compare it with its own getppid.
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                                 std::strerror(errno));
    if (pid_ == 0) {
        const int rep = reportWrite.get();
        if (options.dieWithParent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal covers only a parent that ends after prctl. One that ended before
            // it shows as a changed parent id, and the child leaves by itself.
            if (::getppid() != parent)
                ::_exit(127);
        }
        const int in =
            options.pipeInput ? input.read.get() : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || ::dup2(in, STDIN_FILENO) < 0)
            childFailed(rep);
        if (!logPath.empty()) {
            const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0)
                childFailed(rep);
        }
        // Comes after the log, so with both set standard output moves on to the pipe while
        // standard error stays in the log.
        if (options.pipeOutput && ::dup2(output.write.get(), STDOUT_FILENO) < 0)
            childFailed(rep);
        if (options.passFd >= 0) {
            // dup2 clears close-on-exec, except onto itself.
            if (options.passFd == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(options.passFd, 3) < 0)
                childFailed(rep);
        }
        // Set after the descriptors are in place, so a small limit cannot make the open and dup2
        // calls above fail.
        if (options.openFiles.second > 0) {
            const rlimit limit{options.openFiles.first, options.openFiles.second};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                childFailed(rep);
        }
        ::execve(program.c_str(), argp.data(), envp.data());
        childFailed(rep);
    }

    // The parent must drop its copies of the child's ends. With reportWrite open the read below
    // would never end after a successful exec, and with output.write open the program's output
    // would never end.
    reportWrite.reset();
    input.read.reset();
    output.write.reset();
    int error = 0;
    ssize_t got = 0;
    do
        got = ::read(report.read.get(), &error, sizeof error);
    while (got < 0 && errno == EINTR);
    // A full int is the errno of a failed step; a successful exec closes the pipe and read gives
    // 0. The failed child is reaped before the throw, because the destructor does not run for an
    // object whose constructor threw.
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
    }
    input_ = input.write.release();
    output_ = output.read.release();
}

ChildProcess::~ChildProcess() {
    // Closing the input first lets a program that reads to the end of its input finish by itself.
    // stop() then returns at once if it has ended.
    closeInput();
    stop();
    closeFd(output_);
}

bool ChildProcess::running() const {
    if (ended_)
        return false;
    int status = 0;
    pid_t done = 0;
    do
        done = ::waitpid(pid_, &status, WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done == 0)
        return true;
    // Once reaped, the process id may be given to another process, so ended_ keeps later calls
    // from waiting on it or signalling it.
    ended_ = true;
    // Reaped by someone else, the status is lost: it counts as a failure.
    status_ = done == pid_ ? status : (255 << 8);
    return false;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) const {
    // The child is looked at before the clock, so a limit of 0 still makes one check, which is how
    // exitStatus works. A wait can overrun its limit by about one kPoll.
    const auto deadline = Clock::now() + limit;
    // Polling a child's end has no event to wait on without a signal handler.
    while (running()) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(kPoll);
    }
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

bool ChildProcess::endedBySignal() const {
    return !running() && WIFSIGNALED(status_);
}

std::optional<int> ChildProcess::stop() {
    if (!running())
        return wait(std::chrono::milliseconds(0));
    ::kill(pid_, SIGTERM);
    if (auto status = wait(kStopGrace))
        return status;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // This wait needs no limit, as SIGKILL cannot be caught or ignored. The status is kept for
    // later calls even though this one returns none.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    status_ = status;
    return std::nullopt;
}

bool ChildProcess::writeLine(const std::string& line) {
    if (input_ < 0)
        return false;
    const std::string data = line + "\n";
    std::size_t done = 0;
    // A pipe may take only part of the data, so `done` moves on by what was written and the rest
    // is tried again.
    while (done < data.size()) {
        const ssize_t n = ::write(input_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ChildProcess::closeInput() {
    closeFd(input_);
}

// Waits for output and reads one chunk of at most 4096 bytes. True means that bytes came, not that
// a line is complete: "ab\ncd" adds the line "ab" and leaves "cd" in buffer_ until its newline
// arrives. False means the limit came or the output ended, and only the latter leaves output_ at
// -1.
bool ChildProcess::readMore(Clock::time_point deadline) {
    for (;;) {
        if (output_ < 0)
            return false;
        pollfd fd{output_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            closeFd(output_);
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        for (auto feed = buffer_.find('\n'); feed != std::string::npos; feed = buffer_.find('\n')) {
            unread_.push_back(buffer_.substr(0, feed));
            transcript_.push_back(unread_.back());
            buffer_.erase(0, feed + 1);
        }
        return true;
    }
}

std::optional<std::string>
ChildProcess::waitForLine(const std::function<bool(const std::string&)>& accepts,
                          std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The whole queue is scanned again after each read, so `accepts` may see a line several
        // times. With a, b and c unread, taking b leaves a and c for later calls, and the
        // transcript keeps all three.
        for (auto it = unread_.begin(); it != unread_.end(); ++it) {
            if (accepts(*it)) {
                auto line = *it;
                unread_.erase(it);
                return line;
            }
        }
        if (!readMore(deadline))
            return std::nullopt; // the limit came, or the output ended
    }
}

std::optional<std::string> ChildProcess::waitForPrefix(const std::string& prefix,
                                                       std::chrono::milliseconds limit) {
    return waitForLine([&](const std::string& line) { return line.starts_with(prefix); }, limit);
}

bool ChildProcess::drain(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (readMore(deadline)) {
    }
    // readMore gives false for both the limit and the end, so the descriptor tells them apart.
    // Without an output pipe this is true at once.
    return output_ < 0;
}

bool ChildProcess::waitUntilAccepting(unsigned short port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Checked before the port, so a program that died early ends the wait. An accepted
        // connection does not prove that this child holds the port, as another process may.
        if (!running())
            return false;
        if (acceptsOnLoopback(port))
            return true;
        std::this_thread::sleep_for(kPoll);
    }
    return false;
}

std::string ChildProcess::log() const {
    return log_.empty() ? std::string() : readFile(log_);
}

std::string ChildProcess::account() const {
    const auto status = exitStatus();
    std::string text = status ? "ended with status " + std::to_string(*status) : "still running";
    if (!log_.empty())
        text += "; its log:\n" + log();
    return text;
}

// The first match in PATH order wins and empty entries are skipped. With PATH unset, /usr/bin and
// /bin are searched.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return {};
}

ProgramRun runProgram(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment) {
    try {
        ChildProcess::Options options;
        options.environment = environment;
        options.pipeInput = true;
        options.pipeOutput = true;
        ChildProcess child(argv, options);
        // The order matters: closing the input lets a program that reads it finish, and draining
        // before wait keeps one with much output from blocking on a full pipe.
        child.closeInput();
        child.drain();
        ProgramRun run;
        for (const auto& line : child.transcript())
            run.output += line + "\n";
        // When the limit runs out the status is -1, and the child's destructor then ends the
        // program.
        run.status = child.wait().value_or(-1);
        return run;
    } catch (const std::exception& e) {
        return {-1, e.what()};
    }
}

} // namespace testsupport
