// Percent-encoding of one URL path segment (RFC 3986, section 2.1) and the
// download URL built from it.
//
// The download key and the file name come from the relay and may hold blanks,
// "?", "#", "%", "/" or non-ASCII bytes; encoded, none of them can end the path,
// start a query or fragment, or add a path level. The relay decodes them again
// with decodeSegment(), which also refuses segments that could name something
// other than one file (empty, ".", "..", "/" or NUL inside).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace app {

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

// Decodes "%XX" escapes (either case of hex digit); other bytes are kept as
// they are. On failure `out` is left unspecified.
std::error_code decodeSegment(std::string_view encoded, std::string& out);

// "https://" + endpoint + "/download/" + encodeSegment(key) + "/" +
// encodeSegment(fileName). The endpoint is host:port, taken as it is.
std::string downloadUrl(std::string_view endpoint, std::string_view key, std::string_view fileName);

} // namespace app

template <> struct std::is_error_code_enum<app::SegmentError> : std::true_type {};
