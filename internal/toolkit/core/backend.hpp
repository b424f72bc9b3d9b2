// The platform beneath the window: GLFW for the window and input, Dear ImGui's GLFW backend
// and a renderer (draw/renderer.hpp: OpenGL 2.1 on Linux, Direct3D 11 on Windows) for
// drawing. Only draw/ includes GLFW. Only declared here in core/, so that
// Window::showAndRun() calls it without including draw/, which sits above the widgets;
// draw/backend_glfw.cpp defines it.
#pragma once

#include <system_error>

namespace toolkit {
class Window;
}

namespace toolkit::detail {

class Backend {
public:
    // Shows the window and runs the draw loop until it closes; see Window::showAndRun().
    static std::error_code run(Window& window);
};

} // namespace toolkit::detail
