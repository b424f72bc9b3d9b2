#include "x_session.hpp"

#include <X11/Xlib.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace xtest {

namespace {

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        read = fds[0];
        write = fds[1];
        return true;
    }
};

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

std::optional<Image> readPpm(const std::string& data) {
    std::istringstream in(data);
    std::string magic;
    int width = 0, height = 0, maxValue = 0;
    in >> magic >> width >> height >> maxValue;
    if (magic != "P6" || width <= 0 || height <= 0 || maxValue != 255) {
        return std::nullopt;
    }
    in.get(); // the single blank after the header
    Image image{width, height,
                std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    in.read(reinterpret_cast<char*>(image.rgb.data()),
            static_cast<std::streamsize>(image.rgb.size()));
    if (in.gcount() != static_cast<std::streamsize>(image.rgb.size())) {
        return std::nullopt;
    }
    return image;
}

} // namespace

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& environment, bool pipes,
                                        std::string& error, int passFd,
                                        const std::filesystem::path& errorLog) {
    const std::string program =
        argv.at(0).find('/') == std::string::npos ? findProgram(argv[0]) : argv[0];
    if (program.empty()) {
        error = argv[0] + " is not installed";
        return nullptr;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        env.emplace_back(*e);
    }
    for (const auto& extra : environment) {
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(extra);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    auto process = std::make_unique<Process>();
    Pipe in, out;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
        if (!in.open() || !out.open()) {
            error = std::strerror(errno);
            return nullptr;
        }
        posix_spawn_file_actions_adddup2(&actions, in.read, 0);
        posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    }
    if (passFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, passFd, 3); // dup2 clears close-on-exec
    }
    if (!errorLog.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, errorLog.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        process->errorLog_ = errorLog;
    }
    const int rc =
        posix_spawn(&process->pid_, program.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    closeFd(in.read);
    closeFd(out.write);
    if (rc != 0) {
        closeFd(in.write);
        closeFd(out.read);
        error = "cannot start " + program + ": " + std::strerror(rc);
        return nullptr;
    }
    process->input_ = in.write;
    process->output_ = out.read;
    return process;
}

Process::~Process() {
    closeFd(input_);
    if (!exited_ && pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!wait(std::chrono::seconds(10))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
    }
    closeFd(output_);
}

bool Process::writeLine(const std::string& line) {
    if (input_ < 0) {
        return false;
    }
    const std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(input_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Process::closeInput() {
    closeFd(input_);
}

bool Process::readMore(Clock::time_point deadline) {
    if (output_ < 0) {
        return false;
    }
    pollfd fd{output_, POLLIN, 0};
    const int ready = poll(&fd, 1, remainingMs(deadline));
    if (ready <= 0) {
        return false;
    }
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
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

std::optional<std::string> Process::waitForLine(const std::function<bool(const std::string&)>& pred,
                                                Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        for (auto it = unread_.begin(); it != unread_.end(); ++it) {
            if (pred(*it)) {
                auto line = *it;
                unread_.erase(it);
                return line;
            }
        }
        if (!readMore(deadline)) {
            return std::nullopt; // deadline passed or output closed
        }
    }
}

bool Process::drain(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (readMore(deadline)) {
    }
    return output_ < 0;
}

std::optional<std::string> Process::waitForPrefix(const std::string& prefix,
                                                  Clock::duration limit) {
    return waitForLine([&](const std::string& line) { return line.starts_with(prefix); }, limit);
}

std::string Process::account() {
    const auto status = exitStatus();
    std::string text = status ? "ended with status " + std::to_string(*status) : "still running";
    if (!errorLog_.empty()) {
        std::ifstream in(errorLog_, std::ios::binary);
        std::ostringstream err;
        err << in.rdbuf();
        text += "; its standard error:\n" + err.str();
    }
    return text;
}

std::optional<int> Process::wait(Clock::duration limit) {
    if (exited_) {
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const pid_t done = waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        // Polling a child's end has no event to wait on without a signal handler.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    std::string error;
    auto process = Process::start(argv, environment, true, error);
    if (!process) {
        return {-1, error};
    }
    process->closeInput();
    process->drain();
    RunResult result;
    for (const auto& line : process->transcript()) {
        result.output += line + "\n";
    }
    result.status = process->wait().value_or(-1);
    return result;
}

std::unique_ptr<XServer> XServer::start(std::string& error) {
    if (findProgram("Xvfb").empty()) {
        error = "Xvfb is not installed";
        return nullptr;
    }
    // -displayfd: Xvfb picks a free display itself and writes its number once it accepts
    // connections, so there is neither a race for the number nor a guess at readiness.
    // -noreset: the server would otherwise reset whenever its last client (a short
    // xdotool call) leaves, and a window opening during that reset is refused.
    Pipe ready;
    if (!ready.open()) {
        error = std::strerror(errno);
        return nullptr;
    }
    auto server = std::make_unique<XServer>();
    server->server_ = Process::start(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
        {}, false, error, ready.write);
    closeFd(ready.write);
    if (!server->server_) {
        closeFd(ready.read);
        return nullptr;
    }
    std::string number;
    const auto deadline = Clock::now() + defaultWait;
    while (number.find('\n') == std::string::npos) {
        pollfd fd{ready.read, POLLIN, 0};
        if (poll(&fd, 1, remainingMs(deadline)) <= 0) {
            break;
        }
        char chunk[32];
        const ssize_t n = ::read(ready.read, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        number.append(chunk, static_cast<std::size_t>(n));
    }
    closeFd(ready.read);
    if (number.find('\n') == std::string::npos) {
        error = "Xvfb did not report its display";
        return nullptr;
    }
    server->display_ = ":" + number.substr(0, number.find('\n'));
    return server;
}

RunResult XServer::xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, environment());
}

std::optional<Image> XServer::screenshot(const std::filesystem::path& path) const {
    std::optional<Image> previous;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (run({"import", "-window", "root", path.string()}, environment()).status != 0) {
            return std::nullopt;
        }
        const auto ppm = path.string() + ".ppm";
        if (run({"convert", path.string(), "-depth", "8", "ppm:" + ppm}, {}).status != 0) {
            return std::nullopt;
        }
        std::ifstream in(ppm, std::ios::binary);
        std::ostringstream data;
        data << in.rdbuf();
        std::filesystem::remove(ppm);
        auto image = readPpm(data.str());
        if (!image) {
            return std::nullopt;
        }
        if (previous && *previous == *image) {
            return image;
        }
        previous = std::move(image);
    }
    return previous;
}

bool XServer::closeWindow(unsigned long window) const {
    Display* display = XOpenDisplay(display_.c_str());
    if (!display) {
        return false;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    XCloseDisplay(display);
    return sent != 0;
}

} // namespace xtest
