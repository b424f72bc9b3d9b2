// The platform beneath the window: GLFW for the window, input and the OpenGL 2.1 context,
// Dear ImGui's GLFW and OpenGL2 backends for drawing. The only part of the toolkit that
// includes GLFW. Only declared here in core/, so that Window::showAndRun() calls it without
// including draw/, which sits above the widgets; draw/backend_glfw.cpp defines it.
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
