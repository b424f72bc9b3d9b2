/*
 * Builds and checks the HTTP messages that open a WebSocket connection. A client creates a key
 * with makeKey, sends it through makeUpgradeRequest, and must keep it, since checkUpgradeResponse
 * needs the same key to verify the answer. A server passes the request to makeUpgradeResponse,
 * which returns either the 101 or a refusal ready to send. Both sides derive the accept value with
 * acceptValue and read the Connection and Upgrade headers with headerHasToken.
 */
#include "websocket/handshake.hpp"

#include "httptext/header_syntax.hpp"
#include "websocket/error.hpp"

#include <array>
#include <boost/beast/core/detail/base64.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace websocket {
namespace {

std::string base64(const unsigned char* data, std::size_t size) {
    namespace b64 = boost::beast::detail::base64;
    std::string out(b64::encoded_size(size), '\0');
    // encode returns the number of characters written, and the string is trimmed to it. 16 bytes
    // give 24 characters, 20 give 28.
    out.resize(b64::encode(out.data(), data, size));
    return out;
}

// Whether a Sec-WebSocket-Key is the base64 form of 16 bytes: 22 base64
// characters and "==" (beast's decoder stops at the padding).
bool isNonce(std::string_view key) {
    namespace b64 = boost::beast::detail::base64;
    if (key.size() != 24 || key.substr(22) != "==")
        return false;
    std::string out(b64::decoded_size(key.size()), '\0');
    const auto [written, read] = b64::decode(out.data(), key.data(), key.size());
    // 22 characters carry 132 bits, enough for 16 bytes. A character outside the alphabet stops
    // the decoder early, so the counts fall short and the key is refused.
    return written == 16 && read >= 22;
}

// Folds ASCII letters only, so the result doesn't depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

Failure reject(std::string reason) {
    return {make_error_code(Error::handshake_rejected), std::move(reason)};
}

} // namespace

std::string makeKey() {
    std::array<unsigned char, 16> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        std::abort();
    return base64(nonce.data(), nonce.size());
}

// The key is hashed as its base64 text, not decoded first. The 20-byte digest becomes 28
// characters.
std::string acceptValue(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input(key);
    input.append(guid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return base64(digest, sizeof digest);
}

// Compares whole items with the blanks around them trimmed: "keep-alive, Upgrade" holds "upgrade",
// but "upgrades" doesn't. An empty list, as from an absent header, holds nothing.
bool headerHasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (equalsIgnoreCase(httptext::trimWhitespace(list.substr(0, comma)), token))
            return true;
        // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and
        // loop forever.
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

UpgradeRequest makeUpgradeRequest(std::string_view hostAndPort, std::string_view target,
                                  std::string_view key) {
    UpgradeRequest req{http::verb::get, target, 11};
    req.set(http::field::host, hostAndPort);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, key);
    req.set(http::field::sec_websocket_version, "13");
    return req;
}

Failure checkUpgradeResponse(const http::response_header<>& response, std::string_view key) {
    // The status is checked first, so that an ordinary HTTP error is reported as such and not as a
    // missing header. An absent header reads as empty and fails its check below.
    if (response.result() != http::status::switching_protocols)
        return reject("server answered " + std::to_string(response.result_int()) + " " +
                      std::string(response.reason()) + " instead of 101");
    if (!headerHasToken(response[http::field::upgrade], "websocket"))
        return reject("Upgrade header does not name websocket");
    if (!headerHasToken(response[http::field::connection], "upgrade"))
        return reject("Connection header does not name upgrade");
    // Compared exactly, because case matters in base64.
    if (response[http::field::sec_websocket_accept] != acceptValue(key))
        return reject("Sec-WebSocket-Accept does not match the key");
    // We asked for neither; a server that grants one speaks something else.
    if (response.count(http::field::sec_websocket_extensions) != 0)
        return reject("server chose an extension that was not offered");
    if (response.count(http::field::sec_websocket_protocol) != 0)
        return reject("server chose a subprotocol that was not offered");
    return {};
}

UpgradeResponse makeUpgradeResponse(const http::request_header<>& request) {
    UpgradeResponse res;
    res.version(11);
    // Completes `res` as a plain-text refusal, and prepare_payload sets the length from the body.
    // Headers already set on `res` are kept, which the version check below relies on.
    auto refuse = [&](http::status status, std::string text) {
        res.result(status);
        res.set(http::field::content_type, "text/plain");
        res.set(http::field::connection, "close");
        res.body() = std::move(text);
        res.prepare_payload();
        return res;
    };
    if (request.method() != http::verb::get || request.version() < 11)
        return refuse(http::status::bad_request, "WebSocket upgrade needs GET and HTTP/1.1\n");
    if (!headerHasToken(request[http::field::connection], "upgrade") ||
        !headerHasToken(request[http::field::upgrade], "websocket"))
        return refuse(http::status::bad_request, "not a WebSocket upgrade\n");
    if (request[http::field::sec_websocket_version] != "13") {
        // Set before refusing, so the 426 tells the client which version to use.
        res.set(http::field::sec_websocket_version, "13");
        return refuse(http::status::upgrade_required, "WebSocket version 13 required\n");
    }
    // The trimmed key is both checked and hashed, so blanks around the header value can't change
    // the accept value.
    const auto key = httptext::trimWhitespace(request[http::field::sec_websocket_key]);
    if (!isNonce(key))
        return refuse(http::status::bad_request, "bad Sec-WebSocket-Key\n");
    // There is no prepare_payload on this path: a 101 has no body, and the bytes after its headers
    // are already WebSocket frames.
    res.result(http::status::switching_protocols);
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::sec_websocket_accept, acceptValue(key));
    return res;
}

} // namespace websocket
