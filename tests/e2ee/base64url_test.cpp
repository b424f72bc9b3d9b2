/*
 * Round-trips 0 to 40 bytes through unpadded URL-safe base64, and checks that the decoder turns
 * down other spellings.
 */
#include "e2ee/base64url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Base64Url, roundTripsEveryLengthOfATriple) {
    std::vector<std::uint8_t> bytes;
    for (int size = 0; size <= 40; ++size) {
        const std::string text = e2ee::toBase64Url(bytes.data(), bytes.size());
        // One byte gives (4 + 2) / 3 = 2 characters, two bytes give 3 and three give 4.
        EXPECT_EQ(text.size(), (bytes.size() * 4 + 2) / 3);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(e2ee::fromBase64Url(text), bytes) << text;
        bytes.push_back(static_cast<std::uint8_t>(size * 37 + 251));
    }
}

// Two characters hold 12 bits for one byte, so the last four must be zero; "AB" ends in 0001 and
// is refused.
TEST(Base64Url, decodesOnlyTheCanonicalForm) {
    struct Case {
        const char* text;
        bool decodes;
    } cases[] = {
        {"", true},     {"AA", true},    {"AB", false}, // unused bits set
        {"AAA", true},  {"AAB", false},  {"A", false},  // no byte count gives one character
        {"+w", false},  {"/w", false},   {"-w", true},
        {"_w", true},   {"AA==", false}, // padding is not part of the form
        {"A A", false}, {"AA\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(e2ee::fromBase64Url(c.text).has_value(), c.decodes) << '"' << c.text << '"';
}

} // namespace
