/*
 * Turns Error values into std::error_code: make_error_code pairs the number with one shared
 * category, whose message() maps it back to text.
 */
#include "websocket/error.hpp"

#include <string>

namespace websocket {
namespace {

class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "websocket"; }
    std::string message(int value) const override {
        switch (static_cast<Error>(value)) {
        case Error::protocol_violation:
            return "WebSocket protocol violation";
        case Error::message_too_big:
            return "WebSocket message too big";
        case Error::closed:
            return "WebSocket connection closed by the peer";
        case Error::handshake_rejected:
            return "WebSocket handshake rejected";
        case Error::timeout:
            return "timed out";
        case Error::connection_closed:
            return "WebSocket connection closed";
        }
        // Reached by a number outside the enum, such as 0 or 7, because an error_code can pair any
        // int with this category.
        return "unknown WebSocket error";
    }
};

} // namespace

const std::error_category& category() {
    // Categories compare by address, so callers must all get this one instance.
    static const Category instance;
    return instance;
}

std::error_code make_error_code(Error e) {
    return {static_cast<int>(e), category()};
}

} // namespace websocket
