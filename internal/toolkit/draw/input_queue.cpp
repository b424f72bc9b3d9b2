#include "toolkit/draw/input_queue.hpp"

#include <GLFW/glfw3.h>
#include <algorithm>
#include <vector>

namespace toolkit::detail {

namespace {

// A key that only types: a character follows its press, and ImGui does nothing with the
// press itself.
bool typesOnly(const InputEvent& event) {
    constexpr int commandMods = GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER;
    return event.code >= GLFW_KEY_SPACE && event.code <= GLFW_KEY_WORLD_2 &&
           (event.mods & commandMods) == 0;
}

} // namespace

std::size_t eventsForNextFrame(const std::deque<InputEvent>& queue) {
    using Kind = InputEvent::Kind;
    std::vector<int> changedKeys;
    std::vector<int> changedButtons;
    bool pressed = false; // a key or button went down in this frame
    bool acted = false;   // ... and it was more than a typing key
    bool typed = false;
    std::size_t taken = 0;
    for (const auto& event : queue) {
        if (event.kind == Kind::character) {
            if (acted) {
                break;
            }
            typed = true;
        } else {
            auto& changed = event.kind == Kind::key ? changedKeys : changedButtons;
            if (std::find(changed.begin(), changed.end(), event.code) != changed.end()) {
                break;
            }
            if (event.press && (pressed || typed)) {
                break;
            }
            changed.push_back(event.code);
            if (event.press) {
                pressed = true;
                acted = event.kind == Kind::button || !typesOnly(event);
            }
        }
        ++taken;
    }
    return taken;
}

} // namespace toolkit::detail
