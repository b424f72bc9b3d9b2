#include "app/url.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::literals;
using app::SegmentError;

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
        EXPECT_EQ(app::encodeSegment(c.raw), c.encoded) << c.raw;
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
        EXPECT_FALSE(app::decodeSegment(c.encoded, out)) << c.encoded;
        EXPECT_EQ(out, c.decoded) << c.encoded;
    }
}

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
        const std::error_code ec = app::decodeSegment(c.encoded, out);
        EXPECT_EQ(ec, c.expected) << '"' << c.encoded << '"';
        EXPECT_EQ(ec.category(), app::segmentCategory());
        EXPECT_FALSE(ec.message().empty());
    }
}

TEST(DecodeSegmentTest, roundTripsEveryByteExceptSlashAndNul) {
    std::string all;
    for (int b = 1; b < 256; ++b)
        if (b != '/')
            all += static_cast<char>(b);
    const std::string encoded = app::encodeSegment(all);
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-._~%"),
              std::string::npos);
    std::string decoded;
    ASSERT_FALSE(app::decodeSegment(encoded, decoded));
    EXPECT_EQ(decoded, all);
}

TEST(DownloadUrlTest, joinsEndpointAndEncodedKeyAndName) {
    const struct {
        std::string endpoint, key, name, url;
    } cases[] = {
        {"relay.example.org:443", "K3y_abc-1", "report.pdf",
         "https://relay.example.org:443/download/K3y_abc-1/report.pdf"},
        {"localhost:8443", "a b", "my file?.txt#1",
         "https://localhost:8443/download/a%20b/my%20file%3F.txt%231"},
        {"127.0.0.1:443", "k%y", "100%.txt", "https://127.0.0.1:443/download/k%25y/100%25.txt"},
        {"[::1]:443", "k", "../x/y", "https://[::1]:443/download/k/..%2Fx%2Fy"},
        {"localhost:443", "k", "\xc3\xbc.txt", "https://localhost:443/download/k/%C3%BC.txt"},
        {"localhost:443", "", "", "https://localhost:443/download//"},
        {"localhost:443", "..", "..", "https://localhost:443/download/%2E%2E/%2E%2E"},
        {"localhost:443", "k", ".", "https://localhost:443/download/k/%2E"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::downloadUrl(c.endpoint, c.key, c.name), c.url) << c.name;
}

} // namespace
