/*
 * Starts a child process with pipes on its input and output, talks to it line by line, and reports
 * its exit code and CPU time. The constructor either leaves a running child or throws with its
 * pipes closed. Reading goes through one buffer shared by readLine, awaitLine and drain, so a line
 * taken by one is gone for the others. Callers should drain the output before wait, which closes
 * the child's input and reaps it; a child not waited for is killed by the destructor.
 */
#include "measured_child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace benchsupport {

namespace {

// 1 s and 250000 us give 1.25.
double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Setting -1 makes a second call harmless; closing the old number again could hit a descriptor
// opened since.
void closeIfOpen(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Owns the posix_spawn action list for the one call that uses it.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// The benchmark ignores SIGPIPE; its children get the default back.
class SpawnAttributes {
public:
    // An ignored signal stays ignored across exec, so it has to be reset explicitly. The set takes
    // effect through the POSIX_SPAWN_SETSIGDEF flag; without the flag it would be disregarded.
    SpawnAttributes() {
        posix_spawnattr_init(&attributes_);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

} // namespace

MeasuredChild::MeasuredChild(const std::vector<std::string>& argv, const ChildOptions& options)
    : name_(argv.at(0)) {
    // O_CLOEXEC everywhere: the child keeps only what dup2 puts on 0, 1 and 2.
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The destructor does not run when the constructor throws, so each failure from here on has to
    // close the descriptors itself.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        throw std::runtime_error("pipe failed");
    }
    in_ = input[1];
    out_ = output[0];

    SpawnActions actions;
    // The copies dup2 makes do not inherit close-on-exec, so they survive into the new program
    // while the originals close.
    posix_spawn_file_actions_adddup2(actions.get(), input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), output[1], STDOUT_FILENO);
    // Without a log, standard error shares the output pipe and its lines reach readLine too. With
    // one, O_APPEND lets several children write to the same file without overwriting each other.
    if (options.errorLog.empty())
        posix_spawn_file_actions_adddup2(actions.get(), output[1], STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, options.errorLog.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);

    // These pointers borrow the strings of `argv`, which must stay unchanged until the spawn call
    // returns.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Ours, less the variables that `options.environment` sets anew.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const auto equals = entry.find('=');
        // The name keeps its equals sign, so "PATH=" does not match "PATHEXT=x". For an entry
        // without one, npos + 1 wraps to 0 and the name is empty, which would match everything;
        // the npos test below excludes that.
        const auto name = entry.substr(0, equals + 1);
        bool replaced = false;
        for (const auto& mine : options.environment)
            replaced = replaced || (equals != entry.npos && mine.rfind(name, 0) == 0);
        if (!replaced)
            env.push_back(*e);
    }
    for (const auto& e : options.environment)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    SpawnAttributes attributes;
    // The error comes back as the return value, not in errno. The child's pipe ends are closed
    // here right afterwards: if this process kept the write end of the output, its reads would
    // never see the end.
    const int rc =
        posix_spawnp(&pid_, args[0], actions.get(), attributes.get(), args.data(), env.data());
    ::close(input[0]);
    ::close(output[1]);
    if (rc != 0) {
        closeIfOpen(in_);
        closeIfOpen(out_);
        throw std::runtime_error("cannot start " + name_ + ": " + std::strerror(rc));
    }
}

MeasuredChild::~MeasuredChild() {
    closeIfOpen(in_);
    closeIfOpen(out_);
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Gives the next line without its newline, or nothing at the end. If one read brings "a\nb", the
// first call returns "a" and "b" stays pending until its newline or the end of the output arrives.
std::optional<std::string> MeasuredChild::readLine() {
    for (;;) {
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (out_ < 0)
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error is treated like the end of the output: the descriptor is closed and an
        // unfinished last line is still handed out once.
        if (n <= 0) {
            closeIfOpen(out_);
            if (pending_.empty())
                return std::nullopt;
            return std::exchange(pending_, {});
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// Lines without the prefix are discarded, and the rest of the matching line is returned.
std::string MeasuredChild::awaitLine(std::string_view prefix) {
    while (auto line = readLine())
        if (line->rfind(prefix, 0) == 0)
            return line->substr(prefix.size());
    throw std::runtime_error(name_ + " ended its output before \"" + std::string(prefix) + "\"");
}

void MeasuredChild::drain() {
    while (readLine()) {
    }
}

void MeasuredChild::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    // A pipe may take part of the text, so the loop goes on from what was written. With SIGPIPE
    // ignored, a child that has closed its input shows up as a failed write and an exception.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("cannot write to " + name_);
        done += static_cast<std::size_t>(n);
    }
}

MeasuredChild::Ended MeasuredChild::wait() {
    // The result is kept because a child can be reaped once; after that its process id may belong
    // to another process.
    if (ended_)
        return *ended_;
    // Comes before the wait so that a child reading until the end of its input can finish.
    closeIfOpen(in_);
    int status = 0;
    rusage usage{};
    while (::wait4(pid_, &status, 0, &usage) < 0)
        if (errno != EINTR)
            throw std::runtime_error("wait4 failed for " + name_);
    // A child ended by a signal has no exit code and gets -1, which callers testing for 0 see as a
    // failure.
    ended_ = Ended{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                   seconds(usage.ru_utime) + seconds(usage.ru_stime)};
    return *ended_;
}

} // namespace benchsupport
