/*
 * Runs a program with its standard output on a pipe, hands that output out line by line within a
 * time limit, and ends the program on destruction. Lines pass from the pipe through buffered_ to
 * readLine, and waitForLine draws on readLine, so a line that either has taken is gone for later
 * calls. A failed pipe or spawn is not reported by the constructor.
 */
#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace wstest {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Env& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Applied after the inherited variables, so a given value replaces the one of the same name.
    for (const auto& [name, value] : env)
        vars[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : vars)
        envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers refer into envText, which must not grow or go away before the spawn; args below
    // follows the same rule.
    for (auto& s : envText)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not inherit close-on-exec, so standard output survives the exec while the
    // original pipe descriptors close.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // argv[0] has to be a path, since posix_spawn does not search PATH.
    const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Without this, readLine would never see end of file after the child exits.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return;
    }
    pid_ = pid;
    out_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
    if (out_ >= 0)
        close(out_);
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // A peer that ignores SIGTERM for five seconds is killed.
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        // A match also reaps the child, so no zombie remains; 0 means it is still running.
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looking here first serves lines already received even with a limit of zero or after the
        // pipe has closed.
        const auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0)
            return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char chunk[4096];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // The next round still hands out complete lines; a last piece without a newline is not
        // returned.
        if (n <= 0) {
            close(out_);
            out_ = -1;
            continue;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& prefix,
                                                     std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // All lines share one deadline: with a limit of 1000 ms and 300 ms spent on the first, the
        // next gets 700.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto line = readLine(std::max(left, std::chrono::milliseconds(0)));
        if (!line)
            return std::nullopt;
        // Returns only what follows the prefix: "port " against "port 80" gives "80". Other lines
        // are dropped.
        if (line->rfind(prefix, 0) == 0)
            return line->substr(prefix.size());
    }
}

} // namespace wstest
