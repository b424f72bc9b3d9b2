/*
 * Starts a private Xvfb, runs input and screenshot programs against it, and asks windows to close
 * over a direct Xlib connection. XServer::start has to succeed first, because it fills in
 * display_, which the other methods use to reach the server. Pixels travel from import through
 * convert into a binary PPM, which readPpm checks and unpacks. Failures come back as null, an
 * empty optional, false or a program's status.
 */
#include "x_session.hpp"

#include <X11/Xlib.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace xtest {

namespace {

// A passed deadline gives 0, so poll returns at once; a negative timeout would make it wait
// without limit.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// There is no destructor: the code that opens the pipe closes both ends on its ways out. -1 marks
// an end that is not open.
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

// Resetting to -1 makes a second call on the same descriptor harmless, even if the number has been
// reused since.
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
    // With a maximum of 255 each sample is one byte, which the size below of three bytes per pixel
    // relies on. A header that cannot be parsed fails here as well.
    if (magic != "P6" || width <= 0 || height <= 0 || maxValue != 255) {
        return std::nullopt;
    }
    in.get(); // the single blank after the header
    Image image{width, height,
                std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    in.read(reinterpret_cast<char*>(image.rgb.data()),
            static_cast<std::streamsize>(image.rgb.size()));
    // Truncated pixel data is refused: a 2x2 image needs 12 bytes, so 11 give no image.
    if (in.gcount() != static_cast<std::streamsize>(image.rgb.size())) {
        return std::nullopt;
    }
    return image;
}

// Options that hand `fd` to the program as its descriptor 3.
testsupport::ChildProcess::Options passing(int fd) {
    testsupport::ChildProcess::Options options;
    options.passFd = fd;
    return options;
}

} // namespace

std::unique_ptr<XServer> XServer::start(std::string& error) {
    if (testsupport::findProgram("Xvfb").empty()) {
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
    try {
        server->server_ = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp", "-noreset"},
            passing(ready.write));
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    // Xvfb holds its own copy by now. If this one stayed open, the read below would not see end of
    // file when Xvfb dies, and the loop would last until the deadline.
    closeFd(ready.write);
    if (!server->server_) {
        closeFd(ready.read);
        return nullptr;
    }
    std::string number;
    const auto deadline = Clock::now() + defaultWait;
    // The number may arrive in pieces, so only the newline proves it complete: "99\n" becomes
    // ":99" below, while a lone "9" keeps the loop reading.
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

testsupport::ProgramRun XServer::xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProgram(argv, environment());
}

std::optional<Image> XServer::screenshot(const std::filesystem::path& path) const {
    std::optional<Image> previous;
    // A screen that keeps changing, such as one with a blinking caret, ends after 20 attempts with
    // the last shot instead of a failure.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (testsupport::runProgram({"import", "-window", "root", path.string()}, environment())
                .status != 0) {
            return std::nullopt;
        }
        const auto ppm = path.string() + ".ppm";
        // The depth of 8 yields the one-byte samples that readPpm insists on.
        if (testsupport::runProgram({"convert", path.string(), "-depth", "8", "ppm:" + ppm})
                .status != 0) {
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
    // Format 32 makes Xlib take the payload from data.l, where the protocol atom and the timestamp
    // go.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    // XSync waits until the server has handled the event, before the connection goes away. The
    // result only tells that the event was sent, not that the window closed.
    XSync(display, False);
    XCloseDisplay(display);
    return sent != 0;
}

} // namespace xtest
