// The system's own handle of a GLFW window, for the parts of the toolkit that call the
// system directly (its file dialogs on Windows). One source per system.
#pragma once

struct GLFWwindow;

namespace toolkit::detail {

// An HWND on Windows; null where the toolkit needs no handle.
void* nativeWindow(GLFWwindow* window);

} // namespace toolkit::detail
