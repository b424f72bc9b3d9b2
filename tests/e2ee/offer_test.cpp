/*
 * Seals file offers at one end of a session pair and opens them at the other. The sealed name is
 * the only thing handed across: size, type, name and file key all have to come back out of it. The
 * remaining tests look at what that text gives away, whether keys repeat between offers, and which
 * texts an end refuses to open.
 */
#include "e2ee/error.hpp"
#include "e2ee/records.hpp"
#include "session_pair.hpp"

#include <gtest/gtest.h>

namespace {

using e2eetest::SessionPair;

// A failure is recorded here and an empty offer returned, so the calling test goes on and reports
// its own mismatches too.
e2ee::SealedOffer seal(const e2ee::Session& session, std::uint64_t size, std::string_view type,
                       std::string_view name) {
    std::error_code error;
    auto offer = session.sealOffer(size, type, name, error);
    EXPECT_TRUE(offer) << error.message();
    return offer ? std::move(*offer) : e2ee::SealedOffer{};
}

// The sizes include zero and 2 to the 40th, which does not fit in 32 bits; the names run from
// empty to 255 bytes and include non-ASCII text.
TEST(SealedOffer, thePeerOpensTheRealNameSizeAndType) {
    SessionPair ends;
    struct Case {
        std::uint64_t size;
        std::string type, name;
    } cases[] = {
        {720, "text/plain", "notes.txt"},
        {0, "application/octet-stream", "empty"},
        {209715200, "video/mp4", "Ferien 2026: Strand & Meer.mp4"},
        {1ull << 40, "application/zip", "Отчёт 年度 ß.zip"},
        {5, "text/plain", std::string(255, 'n')},
        {5, "", ""},
    };
    for (const auto& c : cases) {
        const auto sealed = seal(*ends.a, c.size, c.type, c.name);
        EXPECT_EQ(sealed.cipherSize, e2ee::cipherSize(c.size));
        std::error_code error;
        const auto opened = ends.b->openOffer(sealed.sealedName, error);
        ASSERT_TRUE(opened) << c.name << ": " << error.message();
        EXPECT_EQ(opened->size, c.size);
        EXPECT_EQ(opened->mediaType, c.type);
        EXPECT_EQ(opened->name, c.name);
        EXPECT_EQ(opened->cipherSize, sealed.cipherSize);
        // Both ends must hold the same file key, as the receiver opens the records with the key
        // the sender sealed them under.
        EXPECT_EQ(opened->fileKey.bytes, sealed.fileKey.bytes);
    }
}

TEST(SealedOffer, theRelaySeesNeitherNameNorItsExactLength) {
    SessionPair ends;
    const auto shortName = seal(*ends.a, 1, "text/plain", "a.txt");
    const auto longerName = seal(*ends.a, 1, "text/plain", "report.txt");
    // The names are 5 and 10 bytes long, so equal sealed lengths mean that the length is hidden
    // for names this close.
    EXPECT_EQ(shortName.sealedName.size(), longerName.sealedName.size());
    EXPECT_EQ(longerName.sealedName.find("report"), std::string::npos);
    EXPECT_EQ(longerName.sealedName.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

TEST(SealedOffer, everyOfferHasKeysOfItsOwn) {
    SessionPair ends;
    const auto first = seal(*ends.a, 9, "text/plain", "same.txt");
    const auto second = seal(*ends.a, 9, "text/plain", "same.txt");
    // The inputs are identical, so neither the sealed text nor the key may depend on them alone.
    EXPECT_NE(first.sealedName, second.sealedName);
    EXPECT_NE(first.fileKey.bytes, second.fileKey.bytes);
    // The other direction derives its keys from the other sender.
    const auto back = seal(*ends.b, 9, "text/plain", "same.txt");
    EXPECT_NE(back.fileKey.bytes, first.fileKey.bytes);
}

TEST(SealedOffer, opensOnlyWhatThePeerSealedInThisSession) {
    SessionPair ends, others;
    const auto sealed = seal(*ends.a, 720, "text/plain", "notes.txt");
    std::error_code error;
    // Our own offer handed back to us, an offer of another channel, a plain name.
    EXPECT_FALSE(ends.a->openOffer(sealed.sealedName, error));
    EXPECT_EQ(error, e2ee::Error::sealed_name_invalid);
    // This is the same receiving end of a different pair, so only the session differs.
    EXPECT_FALSE(others.b->openOffer(sealed.sealedName, error));
    EXPECT_FALSE(ends.b->openOffer("notes.txt", error));
    EXPECT_FALSE(ends.b->openOffer("", error));
    // Any character changed, any cut: the tag catches it.
    for (std::size_t i = 0; i < sealed.sealedName.size(); i += 7) {
        std::string changed = sealed.sealedName;
        // 'A' is 0 and 'Q' is 16 in the alphabet, both with their low four bits zero. The changed
        // text therefore stays canonical even at the last character, and the refusal comes from
        // the tag, not from the decoding.
        changed[i] = changed[i] == 'A' ? 'Q' : 'A';
        EXPECT_FALSE(ends.b->openOffer(changed, error)) << i;
    }
    EXPECT_FALSE(
        ends.b->openOffer(sealed.sealedName.substr(0, sealed.sealedName.size() - 1), error));
    // The untouched text still opens after all the refusals: they leave the session usable, and it
    // was the changes that made the others fail.
    EXPECT_TRUE(ends.b->openOffer(sealed.sealedName, error));
}

} // namespace
