#include "relay/json_text.hpp"

#include <cstdint>
#include <cstdio>

namespace relay {

namespace {

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t sequenceLength(std::string_view s) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = at(0);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (!continuation(at(i)))
            return 0;
        cp = (cp << 6) | (at(i) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        const std::size_t n = sequenceLength(text);
        if (n == 0) {
            out += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        if (n == 1) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char hex[7];
                    std::snprintf(hex, sizeof hex, "\\u%04x", c);
                    out += hex;
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
        } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[1]) == 0x80 &&
                   (static_cast<unsigned char>(text[2]) & 0xFE) == 0xA8) {
            // U+2028 and U+2029 are valid JSON but end a line for JavaScript and
            // for some log viewers.
            out += static_cast<unsigned char>(text[2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    out.push_back('"');
}

std::string_view clipText(std::string_view text, std::size_t limit, bool& cut) {
    cut = text.size() > limit;
    if (!cut)
        return text;
    // Back up over a sequence the limit would split: to its lead byte, at most
    // three bytes back. Bytes that lead nothing are no character to keep whole.
    std::size_t end = limit;
    while (limit - end < 3 && end > 0 && continuation(text[end]))
        --end;
    if (end == limit || static_cast<unsigned char>(text[end]) < 0xC0)
        end = limit;
    return text.substr(0, end);
}

} // namespace relay
