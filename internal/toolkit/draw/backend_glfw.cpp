#include "platform/double_click.hpp"
#include "platform/utf8_path.hpp"
#include "toolkit/core/backend.hpp"
#include "toolkit/core/core.hpp"
#include "toolkit/draw/input_queue.hpp"
#include "toolkit/draw/native_window.hpp"
#include "toolkit/draw/painter.hpp"
#include "toolkit/draw/renderer.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/system_file_dialog.hpp"
#include "toolkit/window.hpp"

#include <GLFW/glfw3.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <backends/imgui_impl_glfw.h>
#include <cmath>
#include <deque>
#include <filesystem>
#include <imgui.h>
#include <memory>
#include <utility>
#include <vector>

namespace toolkit::detail {

namespace {

// ImGui asks for a few frames after each input: popups open, auto-sized dialogs measure
// themselves, a click's release lands one frame after its press (ImGui issue 3220).
constexpr int framesAfterInput = 3;

// A window whose content cannot be seen is drawn again after this long: the system may
// not say when it can be seen again.
constexpr double hiddenRetrySeconds = 0.5;

// GLFW's own account of why it could not start ("X11: Failed to open display :1"),
// which says more than any error code of ours.
std::string glfwFailure() {
    const char* description = nullptr;
    glfwGetError(&description);
    return description ? description : "";
}

struct GlfwLibrary {
    bool ready = glfwInit() == GLFW_TRUE;
    ~GlfwLibrary() {
        if (ready) {
            glfwTerminate();
        }
    }
};

struct WindowDeleter {
    void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};

struct ImGuiContextOwner {
    ImGuiContext* context = ImGui::CreateContext();
    ~ImGuiContextOwner() { ImGui::DestroyContext(context); }
};

// What the GLFW callbacks tell the loop. Input is queued in the order it came and
// replayed over as many frames as its meaning needs (input_queue.hpp), with the pointer
// where it was and ImGui's clock at the moment each change was read: a machine too busy
// to draw every change in time still sees each click where it was made, a double click
// as one, and typed text in the order it was typed.
struct InputState {
    bool input = false;
    std::deque<InputEvent> queue;
    double pointerX = 0, pointerY = 0;
    bool pointerKnown = false;
    std::array<bool, GLFW_MOUSE_BUTTON_LAST + 1> buttonDown{};
    double clock = 0;             // ImGui's time, in glfwGetTime()'s terms
    Window* dropTarget = nullptr; // dropped files go straight on to it, not through the loop

    void push(InputEvent::Kind kind, int code, bool press = false, int scancode = 0, int mods = 0) {
        input = true;
        queue.push_back({kind, code, press, mods, scancode, glfwGetTime(), pointerX, pointerY});
    }
};

InputState& stateOf(GLFWwindow* window) {
    return *static_cast<InputState*>(glfwGetWindowUserPointer(window));
}

void installCallbacks(GLFWwindow* window) {
    using Kind = InputEvent::Kind;
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        auto& state = stateOf(w);
        state.input = true;
        if (action != GLFW_REPEAT) { // ImGui makes its own repeats
            state.push(Kind::key, key, action == GLFW_PRESS, scancode, mods);
        }
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) {
        stateOf(w).push(Kind::character, static_cast<int>(c));
    });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int) {
        auto& state = stateOf(w);
        state.input = true;
        if (button >= 0 && button <= GLFW_MOUSE_BUTTON_LAST) {
            state.push(Kind::button, button, action == GLFW_PRESS);
        }
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) {
        stateOf(w).input = true;
        ImGui_ImplGlfw_ScrollCallback(w, x, y);
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        stateOf(w).input = true;
        ImGui_ImplGlfw_CursorEnterCallback(w, entered);
    });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        stateOf(w).input = true;
        ImGui_ImplGlfw_WindowFocusCallback(w, focused);
    });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
        auto& state = stateOf(w);
        state.input = true;
        state.pointerX = x;
        state.pointerY = y;
        state.pointerKnown = true;
    });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { stateOf(w).input = true; });
    glfwSetFramebufferSizeCallback(window,
                                   [](GLFWwindow* w, int, int) { stateOf(w).input = true; });
    glfwSetWindowContentScaleCallback(window,
                                      [](GLFWwindow* w, float, float) { stateOf(w).input = true; });
    // GLFW hands over UTF-8 on every platform, valid only during the call.
    glfwSetDropCallback(window, [](GLFWwindow* w, int count, const char** paths) {
        std::vector<std::filesystem::path> dropped;
        dropped.reserve(static_cast<std::size_t>(std::max(count, 0)));
        for (int i = 0; i < count; ++i) {
            dropped.push_back(platform::pathFromUtf8(paths[i]));
        }
        stateOf(w).dropTarget->dropFiles(std::move(dropped));
    });
}

// What one frame takes from the queue.
struct FrameInput {
    bool replayed = false; // events were taken: the frame is set to their moment
    double time = 0;
    double x = 0, y = 0;
};

// Hands ImGui what the next frame takes from the queue; call before the frame. Buttons
// are only recorded here: the backend's NewFrame would overwrite them, so applyInput sets
// them afterwards.
FrameInput takeInput(GLFWwindow* window, InputState& state) {
    using Kind = InputEvent::Kind;
    FrameInput frame;
    for (auto count = eventsForNextFrame(state.queue); count > 0; --count) {
        const auto event = state.queue.front();
        state.queue.pop_front();
        frame = {true, event.time, event.x, event.y};
        switch (event.kind) {
        case Kind::character:
            ImGui_ImplGlfw_CharCallback(window, static_cast<unsigned int>(event.code));
            break;
        case Kind::key:
            ImGui_ImplGlfw_KeyCallback(window, event.code, event.scancode,
                                       event.press ? GLFW_PRESS : GLFW_RELEASE, event.mods);
            break;
        case Kind::button:
            state.buttonDown[static_cast<std::size_t>(event.code)] = event.press;
            break;
        }
    }
    return frame;
}

// Sets ImGui's buttons, and for replayed input the pointer and the clock; call after the
// backend's NewFrame, which reads the state of this moment instead.
void applyInput(const FrameInput& frame, InputState& state) {
    ImGuiIO& io = ImGui::GetIO();
    for (std::size_t b = 0; b < state.buttonDown.size() && b < IM_ARRAYSIZE(io.MouseDown); ++b) {
        io.MouseDown[b] = state.buttonDown[b];
    }
    if (frame.replayed && state.pointerKnown) {
        io.MousePos = ImVec2(static_cast<float>(frame.x), static_cast<float>(frame.y));
    }
    // ImGui measures double clicks and key repeats by its own clock; replayed input runs
    // it at the pace the input came, whatever the pace of drawing.
    const double target = frame.replayed ? frame.time : glfwGetTime();
    constexpr double minimumStep = 1e-4; // ImGui needs time to move forward
    io.DeltaTime = static_cast<float>(std::max(target - state.clock, minimumStep));
    state.clock += io.DeltaTime;
}

// Removes the waker before the window goes, so no thread posts to a dead GLFW.
struct WakerGuard {
    Core& core;
    ~WakerGuard() { core.setWaker(nullptr); }
};

// Publishes the system's handle of the window while it exists.
struct NativeHandleGuard {
    std::atomic<void*>& handle;
    NativeHandleGuard(std::atomic<void*>& handle, GLFWwindow* window) : handle(handle) {
        handle = nativeWindow(window);
    }
    ~NativeHandleGuard() { handle = nullptr; }
};

// The system's file dialogs sit over the window while the loop runs. They are closed
// before the loop's state goes: closing them hands the window messages (it is enabled and
// activated again) whose callbacks still reach ImGui.
struct SystemDialogOwner {
    SystemFileDialogs& dialogs;
    SystemDialogOwner(SystemFileDialogs& dialogs, GLFWwindow* window) : dialogs(dialogs) {
        dialogs.setOwner(nativeWindow(window));
    }
    ~SystemDialogOwner() { (void)dialogs.closeAll(); }
    SystemDialogOwner(const SystemDialogOwner&) = delete;
    SystemDialogOwner& operator=(const SystemDialogOwner&) = delete;
};

} // namespace

std::error_code Backend::run(Window& window) {
    Core& core = *window.core_;
    std::string title;
    Size size;
    bool resizable = true;
    {
        std::lock_guard lock(core.mutex());
        title = window.title_;
        size = window.size_;
        resizable = window.resizable_;
    }

    GlfwLibrary glfw;
    if (!glfw.ready) {
        std::lock_guard lock(core.mutex());
        window.failureDetail_ = glfwFailure();
        return make_error_code(Error::no_display);
    }
    Renderer::hintWindow();
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE); // sizes are device-independent
    glfwWindowHint(GLFW_RESIZABLE, resizable ? GLFW_TRUE : GLFW_FALSE);
    std::unique_ptr<GLFWwindow, WindowDeleter> handle(glfwCreateWindow(
        static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)),
        title.c_str(), nullptr, nullptr));
    if (!handle) {
        std::lock_guard lock(core.mutex());
        window.failureDetail_ = glfwFailure();
        return make_error_code(Error::window_failed);
    }
    GLFWwindow* glfwWindow = handle.get();
    // Whatever keeps the window from drawing ends its run as a failure to show it.
    const auto failed = [&](std::string detail) {
        std::lock_guard lock(core.mutex());
        window.failureDetail_ = std::move(detail);
        return make_error_code(Error::window_failed);
    };

    InputState input;
    input.clock = glfwGetTime();
    input.dropTarget = &window;
    glfwSetWindowUserPointer(glfwWindow, &input);
    installCallbacks(glfwWindow);

    IMGUI_CHECKVERSION();
    ImGuiContextOwner imgui;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr; // the toolkit keeps no state between runs
    io.LogFilename = nullptr;
    io.ConfigInputTextCursorBlink = false; // a blinking caret would keep an idle window busy
    io.MouseDoubleClickTime = static_cast<float>(platform::doubleClickSeconds());
    std::string failure;
    const auto renderer = Renderer::start(glfwWindow, failure);
    if (!renderer) {
        return failed(std::move(failure));
    }

    float scaleX = 1;
    float scaleY = 1;
    glfwGetWindowContentScale(glfwWindow, &scaleX, &scaleY);
    Painter painter(scaleX);

    core.setWaker([] { glfwPostEmptyEvent(); });
    WakerGuard wakerGuard{core};
    // The handle is published once the system's dialogs can sit over the window: whoever
    // sees it can show one.
    SystemDialogOwner systemDialogs(*window.systemFileDialogs_, glfwWindow);
    NativeHandleGuard nativeHandle(window.nativeHandle_, glfwWindow);

    std::string appliedTitle = title;
    Size appliedSize = size;
    bool appliedResizable = resizable;
    bool shownReported = false;
    int framesOwed = framesAfterInput;
    std::uint64_t drawnRevision = core.revision();
    bool hidden = false;

    while (!glfwWindowShouldClose(glfwWindow) && !window.closeRequested_) {
        if (framesOwed > 0) {
            glfwPollEvents();
        } else if (hidden) {
            glfwWaitEventsTimeout(hiddenRetrySeconds);
            framesOwed = 1;
        } else {
            glfwWaitEvents(); // idle: sleep until input or a change wakes us
        }
        hidden = false;
        if (window.closeRequested_) {
            break;
        }
        if (glfwGetWindowAttrib(glfwWindow, GLFW_ICONIFIED)) {
            framesOwed = 0; // minimised: nothing to draw, sleep again
            continue;
        }
        if (std::exchange(input.input, false) || core.revision() != drawnRevision) {
            framesOwed = std::max(framesOwed, framesAfterInput);
        }
        if (framesOwed == 0) {
            continue;
        }
        drawnRevision = core.revision();

        float scale = 1;
        glfwGetWindowContentScale(glfwWindow, &scale, &scaleY);
        if (scale != painter.scale()) {
            painter.setScale(scale);
        }
        {
            std::lock_guard lock(core.mutex());
            if (window.title_ != appliedTitle) {
                appliedTitle = window.title_;
                glfwSetWindowTitle(glfwWindow, appliedTitle.c_str());
            }
            if (window.resizable_ != appliedResizable) {
                appliedResizable = window.resizable_;
                glfwSetWindowAttrib(glfwWindow, GLFW_RESIZABLE,
                                    appliedResizable ? GLFW_TRUE : GLFW_FALSE);
            }
            if (window.size_ != appliedSize) {
                appliedSize = window.size_;
                glfwSetWindowSize(glfwWindow,
                                  static_cast<int>(std::lround(appliedSize.width * scale)),
                                  static_cast<int>(std::lround(appliedSize.height * scale)));
            } else {
                // Keep the size the user gave the window, in device-independent units.
                int width = 0;
                int height = 0;
                glfwGetWindowSize(glfwWindow, &width, &height);
                const Size current{static_cast<float>(width) / scale,
                                   static_cast<float>(height) / scale};
                if (width > 0 && height > 0) {
                    window.size_ = appliedSize = current;
                }
            }
        }
        if (painter.prepareFonts(window)) {
            renderer->fontsChanged();
        }

        if (painter.popupsOutdated(window)) {
            // A frame without the new mouse state: the closed dialog's window leaves
            // ImGui's hit-testing before the click that may follow is applied.
            io.DeltaTime = 1.0f / 1000;
            input.clock += io.DeltaTime;
            ImGui::NewFrame();
            painter.buildFrame(window, io.DisplaySize.x, io.DisplaySize.y);
            ImGui::EndFrame();
        }
        if (!renderer->newFrame(failure)) {
            return failed(std::move(failure));
        }
        const FrameInput frameInput = takeInput(glfwWindow, input);
        ImGui_ImplGlfw_NewFrame();
        applyInput(frameInput, input);
        ImGui::NewFrame();
        painter.buildFrame(window, io.DisplaySize.x, io.DisplaySize.y);
        ImGui::Render();
        switch (renderer->show(failure)) {
        case Renderer::Shown::shown:
            break;
        case Renderer::Shown::hidden:
            hidden = true;
            break;
        case Renderer::Shown::redraw:
            ++framesOwed;
            break;
        case Renderer::Shown::failed:
            return failed(std::move(failure));
        }
        --framesOwed;
        if (!input.queue.empty()) {
            input.input = true; // the rest of the queued changes need frames of their own
        }

        if (!shownReported) {
            shownReported = true;
            std::function<void()> onShown;
            {
                std::lock_guard lock(core.mutex());
                onShown = window.onShown_;
            }
            if (onShown) {
                core.events().post(std::move(onShown));
            }
        }
    }
    return {};
}

} // namespace toolkit::detail
