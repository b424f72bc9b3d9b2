// Input as it came from the window system, in order, and how much of it one frame may
// take. ImGui 1.86 reads key and button state once per frame, so a press and release of
// one key in one frame reads as neither; in a text field it reads the frame's typed
// characters before its keys, whatever their order. Each frame therefore changes a key
// or button at most once, holds at most one press, types nothing after a press that acts
// (Return, a click, a shortcut) and presses nothing after typing. Plain typing still
// goes at one frame per character.
#pragma once

#include <cstddef>
#include <deque>

namespace toolkit::detail {

struct InputEvent {
    enum class Kind { key, character, button } kind;
    int code = 0; // GLFW key, Unicode character or GLFW mouse button
    bool press = false;
    int mods = 0; // GLFW_MOD_* of a key event
    int scancode = 0;
    double time = 0;     // when it was read, in glfwGetTime() seconds
    double x = 0, y = 0; // the pointer's position then
};

// How many events from the front of the queue the next frame takes (0 only when empty).
std::size_t eventsForNextFrame(const std::deque<InputEvent>& queue);

} // namespace toolkit::detail
