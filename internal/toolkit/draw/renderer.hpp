// Puts ImGui's frames on the screen of a GLFW window: OpenGL 2.1 on Linux
// (renderer_opengl2.cpp), Direct3D 11 on Windows (renderer_d3d11.cpp), one chosen by
// CMake. It owns what draws (the context, or the device and swap chain) and ImGui's
// GLFW platform backend, which is set up differently for each. The draw loop in
// backend_glfw.cpp stays the same on both systems.
//
// Direct3D 11 follows a resized window with new buffers and recovers from a lost device
// (a driver updated or reset, a GPU removed): it makes a new device, WARP where the GPU
// cannot be had, and asks for the frame again. A window whose content cannot be seen
// (a locked screen) is drawn again a little later, not at once. OpenGL 2.1 has none of
// these cases.
#pragma once

#include <memory>
#include <string>

struct GLFWwindow;

namespace toolkit::detail {

class Renderer {
public:
    // What the window must be created with (GLFW hints); before glfwCreateWindow.
    static void hintWindow();
    // Draws into `window` from now on, with ImGui's GLFW platform backend set up for it;
    // needs the ImGui context. Empty when that is impossible, with why in `failure`.
    static std::unique_ptr<Renderer> start(GLFWwindow* window, std::string& failure);

    struct Device; // what draws; one definition per renderer
    explicit Renderer(std::unique_ptr<Device> device);
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
    ~Renderer(); // ends both ImGui backends

    // ImGui rebuilt its font atlas (a new text size, a new monitor scale): the next frame
    // uploads it again.
    void fontsChanged();
    // Before ImGui_ImplGlfw_NewFrame; false when the renderer cannot draw at all.
    [[nodiscard]] bool newFrame(std::string& failure);

    enum class Shown {
        shown,  // on the screen, or nothing to show (a window of no size)
        hidden, // nothing of the window can be seen: draw again a little later
        redraw, // the frame was lost with the device, which is back: draw it again
        failed, // no device could be made again; `failure` says why
    };
    // Draws what ImGui::Render() made, in the window's current framebuffer size, and
    // shows it at the display's pace.
    Shown show(std::string& failure);

private:
    std::unique_ptr<Device> device_;
};

} // namespace toolkit::detail
