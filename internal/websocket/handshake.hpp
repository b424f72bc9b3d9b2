// The RFC 6455 opening handshake (section 4) for both roles, on Beast's HTTP
// types. The client asks for no subprotocol and no extension and sends no
// Origin; a response that grants either is refused.
#pragma once

#include "websocket/error.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace websocket {

namespace http = boost::beast::http;

using UpgradeRequest = http::request<http::empty_body>;
using UpgradeResponse = http::response<http::string_body>;

// A fresh random 16-byte nonce in base64.
std::string makeKey();

// The Sec-WebSocket-Accept value for a key.
std::string acceptValue(std::string_view key);

// Whether a comma-separated header token list holds `token` (case-insensitive).
bool headerHasToken(std::string_view list, std::string_view token);

// The client's request: GET `target` with Host `hostAndPort`.
UpgradeRequest makeUpgradeRequest(std::string_view hostAndPort, std::string_view target,
                                  std::string_view key);

// Checks the server's answer to a request made with `key`. On refusal the
// error is handshake_rejected and the reason says what was wrong.
Failure checkUpgradeResponse(const http::response_header<>& response, std::string_view key);

// Server side: the answer to an upgrade request; 101 when the request is a valid
// version-13 upgrade, otherwise 400 (426 for another version) with a short text.
UpgradeResponse makeUpgradeResponse(const http::request_header<>& request);

} // namespace websocket
