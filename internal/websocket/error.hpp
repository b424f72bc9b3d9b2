// Error values of the WebSocket layer, as std::error_code.
#pragma once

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

} // namespace websocket

template <> struct std::is_error_code_enum<websocket::Error> : std::true_type {};
