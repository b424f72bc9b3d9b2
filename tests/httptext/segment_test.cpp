// One URL path segment, percent-encoded by the client and decoded by the relay.
#include "httptext/segment.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::literals;
using httptext::SegmentError;

TEST(HexValueTest, readsDigitsOfEitherCaseAndNothingElse) {
    const std::string lower = "0123456789abcdef", upper = "0123456789ABCDEF";
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        // npos is the largest size_t, so the smaller result is the position that was found. "B" is
        // missing from lower and at 11 in upper, which gives 11; a digit has the same position in
        // both.
        const auto at = std::min(lower.find(ch), upper.find(ch));
        EXPECT_EQ(httptext::hexValue(ch), at == std::string::npos ? -1 : static_cast<int>(at)) << c;
    }
}

// A dot is normally kept, as in ".hidden" and "...". It is escaped only when the whole segment is
// "." or "..". Bytes outside ASCII are escaped one by one, so a character of three UTF-8 bytes
// becomes three escapes.
TEST(EncodeSegmentTest, keepsUnreservedAndEscapesEveryOtherByte) {
    const struct {
        std::string raw;
        std::string encoded;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"report.pdf", "report.pdf"},
        {"a b", "a%20b"},
        {"?", "%3F"},
        {"#", "%23"},
        {"%", "%25"},
        {"/", "%2F"},
        {"\\", "%5C"},
        {"+", "%2B"},
        {":@!$&'()*,;=", "%3A%40%21%24%26%27%28%29%2A%2C%3B%3D"},
        {"\xc3\xbc", "%C3%BC"},                      // ü in UTF-8
        {"\xe2\x82\xac 5.txt", "%E2%82%AC%205.txt"}, // € 5.txt
        {"\0\x7f\x80\xff"s, "%00%7F%80%FF"},
        {"my report?#1%.pdf", "my%20report%3F%231%25.pdf"},
        // Dot segments would be folded away by the URL parser.
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {".hidden", ".hidden"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(httptext::encodeSegment(c.raw), c.encoded) << c.raw;
}

TEST(DecodeSegmentTest, undoesEscapesInEitherCase) {
    const struct {
        std::string encoded;
        std::string decoded;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"a%20b", "a b"},
        {"%3F%23%25", "?#%"},
        {"%c3%bc", "\xc3\xbc"},
        {"%C3%BC", "\xc3\xbc"},
        {"a+b", "a+b"}, // a path segment has no "+ means blank" rule
        {"a b", "a b"}, // unescaped bytes are kept as they come
        {"...", "..."},
        {".hidden", ".hidden"},
        {"%2E%2E%2E", "..."},
    };
    for (const auto& c : cases) {
        std::string out;
        // A false error code means success.
        EXPECT_FALSE(httptext::decodeSegment(c.encoded, out)) << c.encoded;
        EXPECT_EQ(out, c.decoded) << c.encoded;
    }
}

// The checks look at the decoded bytes, so an escape cannot hide a dot segment or a slash: ".%2E"
// is refused as "..". "..%2F..%2Fetc" counts as HasSlash, since as a whole it is no dot segment.
// In "%%20" the first percent sign is followed by another instead of a hex digit.
TEST(DecodeSegmentTest, refusesBadEscapesAndSegmentsThatLeaveTheFile) {
    const struct {
        std::string encoded;
        SegmentError expected;
    } cases[] = {
        {"%", SegmentError::BadEscape},
        {"abc%", SegmentError::BadEscape},
        {"%2", SegmentError::BadEscape},
        {"abc%2", SegmentError::BadEscape},
        {"%G0", SegmentError::BadEscape},
        {"%2G", SegmentError::BadEscape},
        {"%%20", SegmentError::BadEscape},
        {"% 20", SegmentError::BadEscape},
        {"", SegmentError::Empty},
        {".", SegmentError::DotSegment},
        {"..", SegmentError::DotSegment},
        {"%2E", SegmentError::DotSegment},
        {"%2e%2E", SegmentError::DotSegment},
        {".%2E", SegmentError::DotSegment},
        {"a/b", SegmentError::HasSlash},
        {"a%2Fb", SegmentError::HasSlash},
        {"..%2F..%2Fetc", SegmentError::HasSlash},
        {"%2f", SegmentError::HasSlash},
        {"a%00b", SegmentError::HasNul},
        {"a\0b"s, SegmentError::HasNul},
    };
    for (const auto& c : cases) {
        std::string out;
        const std::error_code ec = httptext::decodeSegment(c.encoded, out);
        EXPECT_EQ(ec, c.expected) << '"' << c.encoded << '"';
        EXPECT_EQ(ec.category(), httptext::segmentCategory());
        // Each error listed above must have a text of its own to log or show.
        EXPECT_FALSE(ec.message().empty());
    }
}

TEST(DecodeSegmentTest, roundTripsEveryByteExceptSlashAndNul) {
    std::string all;
    // Slash and NUL are left out because decoding refuses them even when escaped. That leaves 254
    // bytes; the dot among them does no harm, as it is not the whole segment.
    for (int b = 1; b < 256; ++b)
        if (b != '/')
            all += static_cast<char>(b);
    const std::string encoded = httptext::encodeSegment(all);
    // Whatever the input, the encoded form consists of unreserved characters and percent signs
    // alone.
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-._~%"),
              std::string::npos);
    std::string decoded;
    ASSERT_FALSE(httptext::decodeSegment(encoded, decoded));
    EXPECT_EQ(decoded, all);
}

// The bytes are handed over along with the error for empty, dot, slash and NUL segments. No case
// here has a bad escape, so the test promises nothing about the output after one.
TEST(DecodeSegmentTest, keepsTheDecodedBytesOfARefusedSegment) {
    // What the relay needs to look a refused key up all the same.
    const struct {
        std::string encoded;
        std::string decoded;
    } cases[] = {
        {"", ""}, {"%2E", "."}, {"%2e.", ".."}, {"a%2Fb", "a/b"}, {"a%00b", "a\0b"s},
    };
    for (const auto& c : cases) {
        // Filled beforehand to show that the old content is replaced, even when the segment is
        // empty.
        std::string out = "left over";
        EXPECT_TRUE(httptext::decodeSegment(c.encoded, out)) << c.encoded;
        EXPECT_EQ(out, c.decoded) << c.encoded;
    }
}

TEST(AppendEscapedTest, writesPercentAndTwoUpperCaseDigits) {
    // The "x" must survive, since the function appends to the string and does not overwrite it.
    std::string out = "x";
    // 0x00 and 0x0a check the leading zero, 0xc3 and 0xff the bytes that would be negative as a
    // signed char.
    for (int b : {0x00, 0x0a, 0x2f, 0x7f, 0xc3, 0xff})
        httptext::appendEscaped(out, static_cast<unsigned char>(b));
    EXPECT_EQ(out, "x%00%0A%2F%7F%C3%FF");
}

} // namespace
