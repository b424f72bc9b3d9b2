// How queued input is cut into frames: every case is a run of window-system events and
// the number of events each frame takes, so that ImGui reads them in their order and
// meaning however late the frames come.
#include "toolkit/draw/input_queue.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using toolkit::detail::eventsForNextFrame;
using toolkit::detail::InputEvent;
using Kind = InputEvent::Kind;

// Plain typing leaves mods at 0; a shortcut's key passes the modifier held with it, as in down(a,
// GLFW_MOD_CONTROL).
InputEvent down(int key, int mods = 0) {
    return {Kind::key, key, true, mods};
}
InputEvent up(int key, int mods = 0) {
    return {Kind::key, key, false, mods};
}
// The code point goes where key events put their key code. The cast is needed because braces
// reject an implicit narrowing from char32_t to int.
InputEvent typed(char32_t c) {
    return {Kind::character, static_cast<int>(c)};
}
InputEvent press(int button = GLFW_MOUSE_BUTTON_LEFT) {
    return {Kind::button, button, true};
}
InputEvent release(int button = GLFW_MOUSE_BUTTON_LEFT) {
    return {Kind::button, button, false};
}

// Plays the frame loop without a window: asks for the next frame's count, records it, drops that
// many events from the front and repeats until none are left. The queue comes by value, so
// emptying it leaves the case's own events alone.
std::vector<std::size_t> frames(std::deque<InputEvent> queue) {
    std::vector<std::size_t> sizes;
    while (!queue.empty()) {
        const auto n = eventsForNextFrame(queue);
        // A count of 0 would leave the queue as it is and loop for ever, so it fails the test and
        // ends the loop.
        if (n == 0) {
            ADD_FAILURE() << "a frame took nothing from a queue of " << queue.size();
            break;
        }
        sizes.push_back(n);
        // The count must not exceed the queue's length, as erase needs a valid range.
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return sizes;
}

TEST(InputQueue, cutsInputIntoFramesThatKeepItsOrderAndMeaning) {
    const int a = GLFW_KEY_A, b = GLFW_KEY_B, ret = GLFW_KEY_ENTER, ctrl = GLFW_KEY_LEFT_CONTROL;
    const struct {
        std::string what;
        std::deque<InputEvent> events;
        // The counts add up to the number of events, since frames() runs until the queue is empty:
        // typing "ab" is 6 events, taken as a's press and character (2), a's release with b's
        // press and character (3), then b's release (1).
        std::vector<std::size_t> frames;
    } cases[] = {
        {"typing goes at about one frame per character: a key's release waits for the next",
         {down(a), typed('a'), up(a), down(b), typed('b'), up(b)},
         {2, 3, 1}},
        {"Return comes between the characters typed before and after it",
         {down(a), typed('a'), up(a), down(ret), up(ret), down(b), typed('b'), up(b)},
         {2, 2, 3, 1}},
        {"a press and release of one key take two frames", {down(ret), up(ret)}, {1, 1}},
        {"a click is a press and a release in frames of their own", {press(), release()}, {1, 1}},
        {"a double click is four frames", {press(), release(), press(), release()}, {1, 1, 1, 1}},
        {"the last character typed lands before a click elsewhere",
         {down(a), typed('a'), up(a), press(), release()},
         {2, 2, 1}},
        {"nothing typed after a click shares its frame", {press(), typed('a'), release()}, {1, 2}},
        {"a shortcut's key comes after its modifier, and typing after both",
         {down(ctrl), down(a, GLFW_MOD_CONTROL), up(a, GLFW_MOD_CONTROL), up(ctrl), down(b),
          typed('b'), up(b)},
         {1, 1, 4, 1}},
        {"releases of other keys share a frame", {down(a), down(b), up(a), up(b)}, {1, 2, 1}},
        {"characters without key events (an input method) share a frame",
         {typed(U'\u00e9'), typed(U'\u65e5'), typed('x')},
         {3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frames(c.events), c.frames) << c.what;
    }
}

// Asks eventsForNextFrame directly, because frames() stops before it would pass an empty queue.
TEST(InputQueue, anEmptyQueueTakesNothing) {
    EXPECT_EQ(eventsForNextFrame({}), 0u);
}

} // namespace
