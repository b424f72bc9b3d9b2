/*
 * Checks the key agreement from outside: each end makes a key pair, agrees against the other's
 * commitment and public key texts for a channel, and the two sessions are compared by their safety
 * codes. The helpers do the honest steps and record any error as a test failure. The refusal test
 * calls the agreement directly, since there the error code is the result. The last test covers the
 * header lookup for extension tokens and uses no keys.
 */
#include "e2ee/base64url.hpp"
#include "e2ee/error.hpp"
#include "e2ee/key_agreement.hpp"
#include "e2ee/labels.hpp"
#include "e2ee/primitives.hpp"

#include <gtest/gtest.h>

namespace {

std::unique_ptr<e2ee::KeyPair> pair() {
    std::error_code error;
    auto keys = e2ee::KeyPair::generate(error);
    EXPECT_FALSE(error) << error.message();
    return keys;
}

std::unique_ptr<e2ee::Session> agree(const e2ee::KeyPair& mine, const e2ee::KeyPair& peer,
                                     std::string_view channel = "alpha-bravo-charlie") {
    std::error_code error;
    auto session = mine.agree(channel, peer.commitmentText(), peer.publicKeyText(), error);
    EXPECT_FALSE(error) << error.message();
    return session;
}

// The commitment a peer would send for a key it chose itself.
std::string commitmentFor(const std::array<std::uint8_t, 32>& key) {
    // The label goes in front of the 32 raw key bytes, not of their text form. The zero key below
    // needs a matching commitment, or it would be refused for a mismatch instead.
    std::string input(e2ee::labels::kCommit);
    input.append(reinterpret_cast<const char*>(key.data()), key.size());
    const auto digest = e2ee::sha256(input);
    return e2ee::toBase64Url(digest.data(), digest.size());
}

TEST(KeyAgreement, bothEndsGetTheSameSafetyCode) {
    auto a = pair(), b = pair();
    // 32 bytes are 256 bits, which at six bits a character take 43 characters without padding.
    EXPECT_EQ(a->commitmentText().size(), 43u);
    EXPECT_EQ(a->publicKeyText().size(), 43u);
    EXPECT_NE(a->publicKeyText(), b->publicKeyText());
    auto atA = agree(*a, *b), atB = agree(*b, *a);
    ASSERT_TRUE(atA && atB);
    EXPECT_EQ(atA->safetyCode(), atB->safetyCode());
    const std::string code = atA->safetyCodeText();
    ASSERT_EQ(code.size(), 7u);
    EXPECT_EQ(code[3], ' ');
    EXPECT_EQ(code.find_first_not_of("0123456789 "), std::string::npos);
}

TEST(KeyAgreement, theCodeIsBoundToTheChannel) {
    auto a = pair(), b = pair();
    // A relay that hands two channels' members to each other cannot keep the code.
    EXPECT_NE(agree(*a, *b, "one-two-three")->safetyCode(),
              agree(*a, *b, "one-two-thref")->safetyCode());
}

TEST(KeyAgreement, aRelayInTheMiddleShowsTwoDifferentCodes) {
    // The relay commits to keys of its own towards each side, as an honest peer would.
    auto a = pair(), b = pair(), towardsA = pair(), towardsB = pair();
    auto atA = agree(*a, *towardsA), atB = agree(*b, *towardsB);
    ASSERT_TRUE(atA && atB);
    // Both agreements succeed, so no error gives the relay away; only comparing the codes does.
    EXPECT_NE(atA->safetyCode(), atB->safetyCode());
}

TEST(KeyAgreement, refusesKeysThatBreakTheRules) {
    auto a = pair(), b = pair(), c = pair();
    std::array<std::uint8_t, 32> zero{}; // a point of small order: the secret is all zero
    const std::string zeroText = e2ee::toBase64Url(zero.data(), zero.size());
    std::string notCanonical = b->publicKeyText();
    // 43 characters carry 258 bits for a 256-bit key, so the last two bits must be zero. 'B'
    // stands for 1 and 'C' for 2, and each sets one of them while length and alphabet stay valid.
    notCanonical.back() = notCanonical.back() == 'B' ? 'C' : 'B';

    // The reflected key and the zero key come with commitments that match them, so it is the key
    // itself that is refused.
    struct Case {
        const char* what;
        std::string commitment, key;
        e2ee::Error error;
    } cases[] = {
        {"another key than committed", b->commitmentText(), c->publicKeyText(),
         e2ee::Error::commitment_mismatch},
        {"our own key sent back", a->commitmentText(), a->publicKeyText(),
         e2ee::Error::reflected_key},
        {"the all-zero key", commitmentFor(zero), zeroText, e2ee::Error::weak_key},
        {"a short key", b->commitmentText(), b->publicKeyText().substr(1),
         e2ee::Error::bad_encoding},
        {"a key with padding", b->commitmentText(), b->publicKeyText() + "=",
         e2ee::Error::bad_encoding},
        {"a non-canonical key", b->commitmentText(), notCanonical, e2ee::Error::bad_encoding},
        {"a commitment of other characters", "+" + b->commitmentText().substr(1),
         b->publicKeyText(), e2ee::Error::bad_encoding},
    };
    for (const auto& c : cases) {
        std::error_code error;
        EXPECT_FALSE(a->agree("channel", c.commitment, c.key, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what << ": " << error.message();
    }
}

// A token counts only as a whole list element in the same case, with blanks around it ignored:
// "e2e/10" begins with "e2e/1" and still does not list it.
TEST(Extensions, theHeaderListsTheTokenAmongOthers) {
    struct Case {
        const char* value;
        bool listed;
    } cases[] = {
        {"e2e/1", true},          {" e2e/1 ", true}, {"resume/1, e2e/1", true},
        {"e2e/1,resume/2", true}, {"e2e/2", false},  {"E2E/1", false},
        {"e2e/10", false},        {"", false},       {"e2e/1x, e2e", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(e2ee::listsExtension(c.value), c.listed) << '"' << c.value << '"';
    // Another extension's token is looked for the same way.
    EXPECT_TRUE(e2ee::listsExtension("e2e/1, resume/1", "resume/1"));
    EXPECT_TRUE(e2ee::listsExtension("resume/1 ,e2e/1", "resume/1"));
    EXPECT_FALSE(e2ee::listsExtension("e2e/1, resume/10", "resume/1"));
}

} // namespace
