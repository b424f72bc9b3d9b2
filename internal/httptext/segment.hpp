// Percent-encoding of one URL path segment (RFC 3986, section 2.1).
//
// A download URL carries a key and a file name that may hold blanks, "?", "#",
// "%", "/" or non-ASCII bytes; encoded, none of them can end the path, start a
// query or fragment, or add a path level. Decoding refuses segments that could
// name something other than one file.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace httptext {

// The value of a hex digit of either case, -1 for any other character.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Appends `byte` as "%XX" with upper-case hex digits.
void appendEscaped(std::string& out, unsigned char byte);

// Keeps the unreserved bytes (ALPHA / DIGIT / "-" / "." / "_" / "~") and writes
// every other byte as "%XX" with upper-case hex digits. A segment that is exactly
// "." or ".." is escaped whole ("%2E", "%2E%2E"): left bare, URL parsers fold it
// into the path ("/download/k/.." would turn into "/download/").
std::string encodeSegment(std::string_view bytes);

enum class SegmentError {
    BadEscape = 1, // "%" not followed by two hex digits
    Empty,         // nothing left after decoding
    DotSegment,    // "." or "..": would move in the path
    HasSlash,      // a "/" after decoding: would add a path level
    HasNul,        // a NUL byte after decoding: cuts C strings and file names
};
const std::error_category& segmentCategory();
std::error_code make_error_code(SegmentError e);

// Decodes "%XX" escapes (either case of hex digit); other bytes, "+" among them,
// are kept as they are. After a BadEscape `out` is unspecified; after any other
// error it holds the decoded bytes that were refused.
std::error_code decodeSegment(std::string_view encoded, std::string& out);

} // namespace httptext

template <> struct std::is_error_code_enum<httptext::SegmentError> : std::true_type {};
