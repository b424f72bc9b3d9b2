/*
 * Returns the HWND that GLFW holds for a window; GLFW keeps ownership.
 */
#include "toolkit/draw/native_window.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>

namespace toolkit::detail {

void* nativeWindow(GLFWwindow* window) {
    return glfwGetWin32Window(window);
}

} // namespace toolkit::detail
