// Error values of the WebSocket layer, as std::error_code, and the failure with a
// reason that the networking code reports.
#pragma once

#include <string>
#include <system_error>

namespace websocket {

enum class Error {
    protocol_violation = 1, // the peer broke RFC 6455; we closed with 1002
    message_too_big,        // over the caller's limit; we closed with 1009
    closed,                 // the peer sent a close frame
    handshake_rejected,     // the peer refused or botched the opening handshake
    timeout,                // a time limit ran out
    connection_closed,      // the connection was closed on our side
};

const std::error_category& category();
std::error_code make_error_code(Error e);

// An error and what went wrong, said for a person ("server answered 404 Not
// Found instead of 101"); no error means success.
struct Failure {
    std::error_code code;
    std::string reason = {}; // may be empty: the code's own message then says it

    explicit operator bool() const { return static_cast<bool>(code); }
    // The reason, or the code's message when there is none; empty on success.
    std::string message() const {
        if (!code)
            return {};
        return reason.empty() ? code.message() : reason;
    }
};

} // namespace websocket

template <> struct std::is_error_code_enum<websocket::Error> : std::true_type {};
