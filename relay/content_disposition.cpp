#include "relay/content_disposition.hpp"

#include "httptext/segment.hpp"

namespace relay {

namespace {

// RFC 5987 attr-char: what may stand unencoded in an extended value.
bool isAttrChar(unsigned char ch) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
        return true;
    return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
}

} // namespace

std::string contentDisposition(std::string_view name) {
    // The fallback is a quoted-string of printable ASCII; quotes and backslashes
    // are replaced rather than escaped, as not every reader unescapes them.
    std::string fallback;
    for (unsigned char ch : name) {
        const bool plain = ch >= 0x20 && ch < 0x7F && ch != '"' && ch != '\\' && ch != '%';
        fallback.push_back(plain ? static_cast<char>(ch) : '_');
    }
    std::string encoded;
    for (unsigned char ch : name) {
        if (isAttrChar(ch))
            encoded.push_back(static_cast<char>(ch));
        else
            httptext::appendEscaped(encoded, ch);
    }
    return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

} // namespace relay
