/*
 * Turns Error values into std::error_code by pairing each number with one shared category that
 * supplies its text.
 */
#include "toolkit/errors.hpp"

#include <string>

namespace toolkit {

namespace {
class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "toolkit"; }
    std::string message(int value) const override {
        switch (static_cast<Error>(value)) {
        case Error::no_display:
            return "cannot open the display";
        case Error::window_failed:
            return "cannot create a window to draw in";
        case Error::already_running:
            return "the window is already shown";
        }
        // Reached by a number outside the enum, such as 0 or 4.
        return "unknown toolkit error";
    }
};
} // namespace

const std::error_category& category() {
    // Categories compare equal by address, so every code must refer to this one instance.
    static const Category instance;
    return instance;
}

std::error_code make_error_code(Error e) {
    return {static_cast<int>(e), category()};
}

} // namespace toolkit
