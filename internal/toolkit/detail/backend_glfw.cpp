#include "toolkit/detail/backend.hpp"
#include "toolkit/detail/core.hpp"
#include "toolkit/detail/painter.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/window.hpp"

#include <GLFW/glfw3.h>
#include <algorithm>
#include <array>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <cmath>
#include <deque>
#include <imgui.h>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace toolkit::detail {

namespace {

// ImGui asks for a few frames after each input: popups open, auto-sized dialogs measure
// themselves, a click's release lands one frame after its press (ImGui issue 3220).
constexpr int framesAfterInput = 3;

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

// What the GLFW callbacks tell the loop. ImGui 1.86 reads key and button state once per
// frame, so a press and release (or a double click) that arrive between two frames would
// merge or vanish. Key and button changes are queued and handed to ImGui one change per
// key or button per frame.
struct InputState {
    struct KeyChange {
        int action;
        int scancode;
        int mods;
    };
    bool input = false;
    std::map<int, std::deque<KeyChange>> keys;
    std::array<std::deque<bool>, GLFW_MOUSE_BUTTON_LAST + 1> buttons;
    std::array<bool, GLFW_MOUSE_BUTTON_LAST + 1> buttonDown{};
};

InputState& stateOf(GLFWwindow* window) {
    return *static_cast<InputState*>(glfwGetWindowUserPointer(window));
}

void installCallbacks(GLFWwindow* window) {
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        auto& state = stateOf(w);
        state.input = true;
        if (action != GLFW_REPEAT) { // ImGui makes its own repeats
            state.keys[key].push_back({action, scancode, mods});
        }
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) {
        stateOf(w).input = true;
        ImGui_ImplGlfw_CharCallback(w, c);
    });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int) {
        auto& state = stateOf(w);
        state.input = true;
        if (button >= 0 && button <= GLFW_MOUSE_BUTTON_LAST) {
            state.buttons[static_cast<std::size_t>(button)].push_back(action == GLFW_PRESS);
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
    glfwSetCursorPosCallback(window,
                             [](GLFWwindow* w, double, double) { stateOf(w).input = true; });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { stateOf(w).input = true; });
    glfwSetFramebufferSizeCallback(window,
                                   [](GLFWwindow* w, int, int) { stateOf(w).input = true; });
    glfwSetWindowContentScaleCallback(window,
                                      [](GLFWwindow* w, float, float) { stateOf(w).input = true; });
}

// Hands ImGui the next queued change of each key; call before the frame.
void applyKeys(GLFWwindow* window, InputState& state) {
    for (auto it = state.keys.begin(); it != state.keys.end();) {
        const auto change = it->second.front();
        it->second.pop_front();
        ImGui_ImplGlfw_KeyCallback(window, it->first, change.scancode, change.action, change.mods);
        it = it->second.empty() ? state.keys.erase(it) : std::next(it);
    }
}

// Sets ImGui's buttons from the next queued change of each; call after the backend's
// NewFrame, which would read the buttons' state of this moment instead.
void applyButtons(InputState& state) {
    ImGuiIO& io = ImGui::GetIO();
    for (std::size_t b = 0; b < state.buttons.size(); ++b) {
        if (!state.buttons[b].empty()) {
            state.buttonDown[b] = state.buttons[b].front();
            state.buttons[b].pop_front();
        }
        if (b < IM_ARRAYSIZE(io.MouseDown)) {
            io.MouseDown[b] = state.buttonDown[b];
        }
    }
}

bool inputQueued(const InputState& state) {
    return !state.keys.empty() || std::any_of(state.buttons.begin(), state.buttons.end(),
                                              [](const auto& queue) { return !queue.empty(); });
}

// Removes the waker before the window goes, so no thread posts to a dead GLFW.
struct WakerGuard {
    Core& core;
    ~WakerGuard() { core.setWaker(nullptr); }
};

struct ImGuiBackends {
    bool glfw = false;
    bool opengl = false;
    ~ImGuiBackends() {
        if (opengl) {
            ImGui_ImplOpenGL2_Shutdown();
        }
        if (glfw) {
            ImGui_ImplGlfw_Shutdown();
        }
    }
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
        return make_error_code(Error::no_display);
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE); // sizes are device-independent
    glfwWindowHint(GLFW_RESIZABLE, resizable ? GLFW_TRUE : GLFW_FALSE);
    std::unique_ptr<GLFWwindow, WindowDeleter> handle(glfwCreateWindow(
        static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)),
        title.c_str(), nullptr, nullptr));
    if (!handle) {
        return make_error_code(Error::window_failed);
    }
    GLFWwindow* glfwWindow = handle.get();
    glfwMakeContextCurrent(glfwWindow);
    glfwSwapInterval(1);

    InputState input;
    glfwSetWindowUserPointer(glfwWindow, &input);
    installCallbacks(glfwWindow);

    IMGUI_CHECKVERSION();
    ImGuiContextOwner imgui;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr; // the toolkit keeps no state between runs
    io.LogFilename = nullptr;
    io.ConfigInputTextCursorBlink = false; // a blinking caret would keep an idle window busy
    ImGuiBackends backends;
    backends.glfw = ImGui_ImplGlfw_InitForOpenGL(glfwWindow, false);
    backends.opengl = backends.glfw && ImGui_ImplOpenGL2_Init();
    if (!backends.opengl) {
        return make_error_code(Error::window_failed);
    }

    float scaleX = 1;
    float scaleY = 1;
    glfwGetWindowContentScale(glfwWindow, &scaleX, &scaleY);
    Painter painter(scaleX);

    core.setWaker([] { glfwPostEmptyEvent(); });
    WakerGuard wakerGuard{core};

    std::string appliedTitle = title;
    Size appliedSize = size;
    bool appliedResizable = resizable;
    bool shownReported = false;
    int framesOwed = framesAfterInput;
    std::uint64_t drawnRevision = core.revision();

    while (!glfwWindowShouldClose(glfwWindow) && !window.closeRequested_) {
        if (framesOwed > 0) {
            glfwPollEvents();
        } else {
            glfwWaitEvents(); // idle: sleep until input or a change wakes us
        }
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
            ImGui_ImplOpenGL2_DestroyFontsTexture(); // the next NewFrame uploads the new atlas
        }

        if (painter.popupsOutdated(window)) {
            // A frame without the new mouse state: the closed dialog's window leaves
            // ImGui's hit-testing before the click that may follow is applied.
            io.DeltaTime = 1.0f / 1000;
            ImGui::NewFrame();
            painter.buildFrame(window, io.DisplaySize.x, io.DisplaySize.y);
            ImGui::EndFrame();
        }
        applyKeys(glfwWindow, input);
        ImGui_ImplOpenGL2_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        applyButtons(input);
        ImGui::NewFrame();
        painter.buildFrame(window, io.DisplaySize.x, io.DisplaySize.y);
        ImGui::Render();
        int framebufferWidth = 0;
        int framebufferHeight = 0;
        glfwGetFramebufferSize(glfwWindow, &framebufferWidth, &framebufferHeight);
        glViewport(0, 0, framebufferWidth, framebufferHeight);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(glfwWindow);
        --framesOwed;
        if (inputQueued(input)) {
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
