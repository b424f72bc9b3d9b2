/*
 * Answers a request for the system's window handle with null.
 */
#include "toolkit/draw/native_window.hpp"

namespace toolkit::detail {

void* nativeWindow(GLFWwindow*) {
    return nullptr;
}

} // namespace toolkit::detail
