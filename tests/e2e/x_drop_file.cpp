// x_drop_file WINDOW X Y FILE [FILE...]: drops files onto an X window the way a file
// manager does, as the source side of the XDND protocol (version 5, or the target's lower
// one), at X,Y relative to the window. The window tests run under Xvfb with no file
// manager and no window manager, and xdotool only moves the pointer: without a drag source
// nothing else would make a real drop.
// WINDOW is the window that carries XdndAware: the application's own top-level window
// (what `xdotool search` finds), also when a window manager has put it into a frame.
// Offers only text/uri-list, with file:// URIs, and only the copy action. The list goes in
// one property, without INCR, which holds some thousands of paths: plenty for tests.
// Exits 0 once the target has taken the list and reports the drop finished, 1 with a
// message on standard error when it refuses, fails or does not answer within five seconds,
// 2 on wrong arguments.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto answerLimit = std::chrono::seconds(5);
constexpr long ourVersion = 5;

int fail(const std::string& message) {
    std::fprintf(stderr, "x_drop_file: %s\n", message.c_str());
    return 1;
}

// Xlib reports a bad window id through a handler that would end the program without a
// word about which step failed; recording it lets each step say so.
int lastXError = 0;
int recordXError(Display*, XErrorEvent* event) {
    lastXError = event->error_code;
    return 0;
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

struct Atoms {
    Atom aware, enter, position, status, leave, drop, finished, selection, actionCopy, uriList,
        targets, timestampProbe;

    explicit Atoms(Display* d)
        : aware(XInternAtom(d, "XdndAware", False)), enter(XInternAtom(d, "XdndEnter", False)),
          position(XInternAtom(d, "XdndPosition", False)),
          status(XInternAtom(d, "XdndStatus", False)), leave(XInternAtom(d, "XdndLeave", False)),
          drop(XInternAtom(d, "XdndDrop", False)), finished(XInternAtom(d, "XdndFinished", False)),
          selection(XInternAtom(d, "XdndSelection", False)),
          actionCopy(XInternAtom(d, "XdndActionCopy", False)),
          uriList(XInternAtom(d, "text/uri-list", False)),
          targets(XInternAtom(d, "TARGETS", False)),
          timestampProbe(XInternAtom(d, "X_DROP_FILE_TIME", False)) {}
};

// RFC 3986: every byte outside the unreserved characters, "/" kept as the separator, is
// percent-encoded, so blanks and the UTF-8 bytes of non-ASCII names travel as they are.
std::string fileUri(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : std::string_view(path.native())) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                          c == '/';
        if (keep) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0xF];
        }
    }
    return uri;
}

// text/uri-list (RFC 2483): one URI a line, each line ended by CR LF.
std::string uriList(const std::vector<std::filesystem::path>& files) {
    std::string list;
    for (const auto& file : files) {
        list += fileUri(file) + "\r\n";
    }
    return list;
}

bool parseNumber(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 0);
    return end != text && *end == '\0';
}

class DragSource {
public:
    DragSource(Display* display, Window target, std::string data)
        : display_(display), atoms_(display), target_(target), data_(std::move(data)) {}

    ~DragSource() {
        if (source_ != None) {
            XDestroyWindow(display_, source_);
        }
    }

    DragSource(const DragSource&) = delete;
    DragSource& operator=(const DragSource&) = delete;

    int run(int x, int y) {
        long version = 0;
        if (auto message = readAwareVersion(version); !message.empty()) {
            return fail(message);
        }
        version = std::min(version, ourVersion);
        int rootX = 0;
        int rootY = 0;
        Window child = None;
        if (!XTranslateCoordinates(display_, target_, DefaultRootWindow(display_), x, y, &rootX,
                                   &rootY, &child) ||
            !synced()) {
            return fail("cannot place the point on window " + std::to_string(target_));
        }
        source_ =
            XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(display_, source_, PropertyChangeMask);
        const auto now = serverTime();
        if (!now) {
            return fail("the X server did not report its time");
        }
        const Time time = *now;
        XSetSelectionOwner(display_, atoms_.selection, source_, time);
        if (!synced() || XGetSelectionOwner(display_, atoms_.selection) != source_) {
            return fail("cannot own the XdndSelection");
        }

        send(atoms_.enter, {static_cast<long>(source_), version << 24,
                            static_cast<long>(atoms_.uriList), None, None});
        send(atoms_.position,
             {static_cast<long>(source_), 0, (static_cast<long>(rootX) << 16) | (rootY & 0xFFFF),
              static_cast<long>(time), static_cast<long>(atoms_.actionCopy)});
        if (!synced()) {
            return fail("cannot send to window " + std::to_string(target_));
        }

        XClientMessageEvent status{};
        if (!waitForMessage(atoms_.status, status)) {
            return fail("no XdndStatus from window " + std::to_string(target_) + " within 5 s");
        }
        if ((status.data.l[1] & 1) == 0) {
            send(atoms_.leave, {static_cast<long>(source_), 0, 0, 0, 0});
            XSync(display_, False);
            return fail("window " + std::to_string(target_) + " does not accept text/uri-list");
        }

        send(atoms_.drop, {static_cast<long>(source_), 0, static_cast<long>(time), 0, 0});
        XClientMessageEvent finished{};
        if (!waitForMessage(atoms_.finished, finished)) {
            return fail("no XdndFinished from window " + std::to_string(target_) + " within 5 s");
        }
        // Version 5 carries the result in bit 0 of the second field; earlier ones carry none.
        // GLFW 3.3 puts the length of the list it read there instead (seen here: 140 for a
        // 140-byte list), so only zero, "nothing taken" in either reading, counts as failure.
        if (version >= 5 && finished.data.l[1] == 0) {
            return fail("window " + std::to_string(target_) + " reports the drop failed");
        }
        if (!dataTaken_) {
            return fail("window " + std::to_string(target_) + " finished without the file list");
        }
        return 0;
    }

private:
    std::string readAwareVersion(long& version) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* value = nullptr;
        const int rc = XGetWindowProperty(display_, target_, atoms_.aware, 0, 1, False, XA_ATOM,
                                          &type, &format, &count, &after, &value);
        std::unique_ptr<unsigned char, int (*)(void*)> owned(value, XFree);
        if (rc != Success || !synced()) {
            return "no window " + std::to_string(target_);
        }
        if (type != XA_ATOM || format != 32 || count < 1) {
            return "window " + std::to_string(target_) + " takes no drops (no XdndAware)";
        }
        version = *reinterpret_cast<long*>(value);
        return {};
    }

    bool synced() {
        XSync(display_, False);
        return std::exchange(lastXError, 0) == 0;
    }

    // The server's clock, read off a property change on our own window: the selection
    // and the drop must carry one, as the target asks for the data at that moment.
    std::optional<Time> serverTime() {
        XChangeProperty(display_, source_, atoms_.timestampProbe, XA_STRING, 8, PropModeAppend,
                        nullptr, 0);
        XFlush(display_);
        std::optional<Time> time;
        waitFor([&](const XEvent& event) {
            if (event.type == PropertyNotify && event.xproperty.window == source_) {
                time = event.xproperty.time;
            }
            return time.has_value();
        });
        return time;
    }

    void send(Atom type, std::array<long, 5> data) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.display = display_;
        event.xclient.window = target_;
        event.xclient.message_type = type;
        event.xclient.format = 32;
        std::copy(data.begin(), data.end(), event.xclient.data.l);
        XSendEvent(display_, target_, False, NoEventMask, &event);
        XFlush(display_);
    }

    // Waits for a message of this type from the target.
    bool waitForMessage(Atom type, XClientMessageEvent& found) {
        return waitFor([&](const XEvent& event) {
            if (event.type == ClientMessage && event.xclient.message_type == type &&
                static_cast<Window>(event.xclient.data.l[0]) == target_) {
                found = event.xclient;
                return true;
            }
            return false;
        });
    }

    // Hands events to wanted() until it accepts one, for at most answerLimit. Requests for
    // the data are answered meanwhile, whenever they come: a target may ask before the drop.
    bool waitFor(const std::function<bool(const XEvent&)>& wanted) {
        const auto deadline = Clock::now() + answerLimit;
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == SelectionRequest) {
                    answer(event.xselectionrequest);
                } else if (wanted(event)) {
                    return true;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd connection{ConnectionNumber(display_), POLLIN, 0};
            poll(&connection, 1, static_cast<int>(left.count()));
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = display_;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None; // refused unless filled in below
        // Clients older than ICCCM 2.0 leave the property out and mean the target's name.
        const Atom property = request.property == None ? request.target : request.property;
        if (request.selection == atoms_.selection && request.target == atoms_.uriList) {
            XChangeProperty(display_, request.requestor, property, atoms_.uriList, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(data_.data()),
                            static_cast<int>(data_.size()));
            reply.xselection.property = property;
            dataTaken_ = true;
        } else if (request.selection == atoms_.selection && request.target == atoms_.targets) {
            const long offered[] = {static_cast<long>(atoms_.targets),
                                    static_cast<long>(atoms_.uriList)};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 2);
            reply.xselection.property = property;
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
    }

    Display* display_;
    Atoms atoms_;
    Window target_;
    std::string data_;
    Window source_ = None;
    bool dataTaken_ = false;
};

} // namespace

int main(int argc, char** argv) {
    long window = 0;
    long x = 0;
    long y = 0;
    if (argc < 5 || !parseNumber(argv[1], window) || !parseNumber(argv[2], x) ||
        !parseNumber(argv[3], y)) {
        std::fprintf(stderr, "usage: x_drop_file WINDOW_ID X Y FILE [FILE...]\n");
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (int i = 4; i < argc; ++i) {
        files.push_back(std::filesystem::absolute(argv[i]));
    }
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) {
        return fail("cannot open the display");
    }
    XSetErrorHandler(recordXError);
    DragSource source(display.get(), static_cast<Window>(window), uriList(files));
    return source.run(static_cast<int>(x), static_cast<int>(y));
}
