/*
 * Escapes a path segment byte by byte and turns it back in a single pass. decodeSegment judges the
 * decoded bytes, not the escaped ones, so an escaped slash or dot segment is refused like a bare
 * one. Its refusals are SegmentError values, which become std::error_code through make_error_code
 * and the one category object.
 */
#include "httptext/segment.hpp"

namespace httptext {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

class SegmentCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "url segment"; }
    std::string message(int value) const override {
        switch (static_cast<SegmentError>(value)) {
        case SegmentError::BadEscape:
            return "malformed percent-escape in path segment";
        case SegmentError::Empty:
            return "empty path segment";
        case SegmentError::DotSegment:
            return "path segment is \".\" or \"..\"";
        case SegmentError::HasSlash:
            return "path segment contains \"/\"";
        case SegmentError::HasNul:
            return "path segment contains a NUL byte";
        }
        return "invalid path segment";
    }
};

} // namespace

// Error categories compare by address, so all codes must share this one object.
const std::error_category& segmentCategory() {
    static const SegmentCategory category;
    return category;
}

std::error_code make_error_code(SegmentError e) {
    return {static_cast<int>(e), segmentCategory()};
}

void appendEscaped(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
}

std::string encodeSegment(std::string_view bytes) {
    const bool dotSegment = bytes == "." || bytes == "..";
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        // As unsigned, byte 0xE9 gives the digits E and 9; a negative char would index outside the
        // digit table.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) && !dotSegment)
            out += ch;
        else
            appendEscaped(out, c);
    }
    return out;
}

std::error_code decodeSegment(std::string_view encoded, std::string& out) {
    // `out` is emptied before reading, so `encoded` must not be a view of it.
    out.clear();
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            out += encoded[i];
            continue;
        }
        // The "%" and two digits must remain: "%4" is refused here, "%41" goes on.
        if (encoded.size() - i < 3)
            return SegmentError::BadEscape;
        const int high = hexValue(encoded[i + 1]);
        const int low = hexValue(encoded[i + 2]);
        if (high < 0 || low < 0)
            return SegmentError::BadEscape;
        // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoded bytes are not scanned again, so "%252F"
        // ends as the text "%2F".
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (out.empty())
        return SegmentError::Empty;
    if (out == "." || out == "..")
        return SegmentError::DotSegment;
    if (out.find('/') != std::string::npos)
        return SegmentError::HasSlash;
    if (out.find('\0') != std::string::npos)
        return SegmentError::HasNul;
    return {};
}

} // namespace httptext
