// Channel IDs, PINs and keys: their shapes, and that they are not repeated.
#include "relay/ids.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <set>

namespace {

TEST(RelayIds, wordListIsDistinctLowerCaseWords) {
    auto list = relay::wordList();
    ASSERT_EQ(list.size(), 1024u);
    // A set drops duplicates, so equal sizes mean that no word is listed twice.
    std::set<std::string_view> seen(list.begin(), list.end());
    EXPECT_EQ(seen.size(), list.size());
    for (auto w : list)
        EXPECT_TRUE(std::regex_match(std::string(w), std::regex("[a-z]{3,6}"))) << w;
}

TEST(RelayIds, shapesOfEveryKind) {
    // One word and exactly three more after hyphens, so four in all. regex_match must cover the
    // whole string, which also rules out stray text at either end.
    const std::regex words("[a-z]+(-[a-z]+){3}");
    // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(std::regex_match(relay::randomWordsId(), words));
        EXPECT_TRUE(std::regex_match(relay::randomUuid(), uuid));
        EXPECT_TRUE(std::regex_match(relay::randomPin(), std::regex("[0-9]{6}")));
        EXPECT_TRUE(std::regex_match(relay::randomKey(), std::regex("[0-9a-f]{32}")));
    }
}

// PINs are left out on purpose: six digits give only a million values, so 2000 even draws would be
// expected to hold about two repeats.
TEST(RelayIds, valuesDoNotRepeat) {
    std::set<std::string> ids, keys;
    for (int i = 0; i < 2000; ++i) {
        ids.insert(relay::randomWordsId());
        keys.insert(relay::randomKey());
    }
    EXPECT_EQ(ids.size(), 2000u);
    EXPECT_EQ(keys.size(), 2000u);
}

// A difference in the last byte, a shorter value that is a prefix of the other, and an empty value
// must each compare unequal.
TEST(RelayIds, secretComparisonNeedsEveryByte) {
    EXPECT_TRUE(relay::secretEquals("123456", "123456"));
    EXPECT_FALSE(relay::secretEquals("123456", "123457"));
    EXPECT_FALSE(relay::secretEquals("123456", "12345"));
    EXPECT_FALSE(relay::secretEquals("", "0"));
}

} // namespace
