#include "e2ee/error.hpp"
#include "e2ee/records.hpp"

#include <gtest/gtest.h>
#include <random>

namespace {

constexpr std::size_t R = e2ee::kRecordPlainBytes;
constexpr std::size_t kSealed = R + e2ee::kTagBytes; // one whole record on the wire

e2ee::FileKey key(std::uint8_t seed) {
    e2ee::FileKey k;
    for (std::size_t i = 0; i < k.bytes.size(); ++i)
        k.bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
    return k;
}

std::string content(std::size_t size, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

// The record stream of `plain`, fed to the sealer in pieces of `piece` bytes; from
// record `first` on, the sealer is given the plaintext from that record on.
std::string seal(const e2ee::FileKey& k, std::string_view plain, std::size_t piece = 32768,
                 std::uint64_t first = 0) {
    e2ee::RecordSealer sealer(k, plain.size(), first);
    std::string out;
    for (std::size_t at = static_cast<std::size_t>(first) * R; at < plain.size(); at += piece)
        EXPECT_FALSE(sealer.seal(plain.substr(at, piece), out));
    EXPECT_FALSE(sealer.finish(out));
    return out;
}

struct Opened {
    std::string plain;
    std::error_code error;
    std::uint64_t records = 0; // recordsOpened() at the end
};

// Opens `cipher` with an opener from record `first`; `finish` false leaves a stream
// cut where it ends.
Opened open(const e2ee::FileKey& k, std::uint64_t size, std::string_view cipher,
            std::size_t piece = 16384, std::uint64_t first = 0, bool finish = true) {
    Opened result;
    e2ee::RecordOpener opener(
        k, size,
        [&](std::string_view bytes) {
            result.plain.append(bytes);
            return true;
        },
        first);
    for (std::size_t at = 0; at < cipher.size() && !result.error; at += piece)
        result.error = opener.open(cipher.substr(at, piece));
    if (!result.error && finish)
        result.error = opener.finish();
    result.records = opener.recordsOpened();
    return result;
}

TEST(Records, roundTripInPiecesOfAnySize) {
    const auto k = key(7);
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, R - 1, R, R + 1, std::size_t{200000}, 3 * R}) {
        const std::string plain = content(size);
        for (std::size_t piece : {std::size_t{1}, std::size_t{4099}, std::size_t{32768}, R + 16}) {
            if (piece == 1 && size > R + 1)
                continue; // byte by byte only where it stays quick
            const std::string cipher = seal(k, plain, piece);
            EXPECT_EQ(cipher.size(), e2ee::cipherSize(size)) << size;
            if (size >= 64) {
                EXPECT_EQ(cipher.find(plain.substr(0, 64)), std::string::npos) << size;
            }
            const auto opened = open(k, size, cipher, piece == 1 ? 7 : piece);
            EXPECT_FALSE(opened.error) << size << "/" << piece << ": " << opened.error.message();
            EXPECT_EQ(opened.plain, plain) << size << "/" << piece;
        }
    }
}

TEST(Records, everyAlterationFailsAndHandsOnNothingOfTheBadRecord) {
    const auto k = key(7);
    const std::string plain = content(3 * R + 100);
    const std::string cipher = seal(k, plain);
    const std::string record0 = cipher.substr(0, kSealed),
                      record1 = cipher.substr(kSealed, kSealed);
    const std::string rest = cipher.substr(2 * kSealed);
    // A stream of the same shape under another key: an earlier transfer's records.
    const std::string earlier = seal(key(8), plain);

    struct Case {
        const char* what;
        std::string stream;
        e2ee::Error error;
        std::size_t plainBefore; // checked bytes handed on before the failure
    } cases[] = {
        {"a flipped byte in record 1",
         [&] {
             std::string s = cipher;
             s[kSealed + 500] ^= 0x01;
             return s;
         }(),
         e2ee::Error::altered, R},
        {"a flipped tag of the last record",
         [&] {
             std::string s = cipher;
             s.back() ^= 0x80;
             return s;
         }(),
         e2ee::Error::altered, 3 * R},
        {"record 1 dropped", record0 + rest, e2ee::Error::altered, R},
        {"record 0 repeated", record0 + record0 + record1 + rest, e2ee::Error::altered, R},
        {"records 0 and 1 swapped", record1 + record0 + rest, e2ee::Error::altered, 0},
        {"record 1 of an earlier transfer", record0 + earlier.substr(kSealed, kSealed) + rest,
         e2ee::Error::altered, R},
        {"cut after a whole record", cipher.substr(0, 3 * kSealed), e2ee::Error::cut_short, 3 * R},
        {"cut by one byte", cipher.substr(0, cipher.size() - 1), e2ee::Error::cut_short, 3 * R},
        {"nothing at all", "", e2ee::Error::cut_short, 0},
        {"one byte more", cipher + "x", e2ee::Error::too_long, plain.size()},
        {"a whole record more", cipher + record0, e2ee::Error::too_long, plain.size()},
    };
    for (const auto& c : cases) {
        const auto opened = open(k, plain.size(), c.stream);
        EXPECT_EQ(opened.error, c.error) << c.what << ": " << opened.error.message();
        EXPECT_EQ(opened.plain.size(), c.plainBefore) << c.what;
        EXPECT_EQ(opened.plain, plain.substr(0, opened.plain.size())) << c.what;
    }
}

TEST(Records, theLastRecordIsMarkedSoALongerFileCannotPassForAShorterOne) {
    const auto k = key(9);
    const std::string plain = content(3 * R);
    const std::string cipher = seal(k, plain);
    // The first two records of a three-record file, offered as a two-record file.
    const auto opened = open(k, 2 * R, cipher.substr(0, 2 * kSealed));
    EXPECT_EQ(opened.error, e2ee::Error::altered);
    // An empty file's one record is marked last too: it is no empty record of a longer one.
    EXPECT_EQ(open(k, 0, seal(k, "")).error, std::error_code{});
    EXPECT_EQ(seal(k, "").size(), e2ee::kTagBytes);
}

TEST(Records, theSealerRefusesMoreOrLessThanAnnounced) {
    const auto k = key(1);
    std::string out;
    e2ee::RecordSealer tooMuch(k, 10);
    EXPECT_EQ(tooMuch.seal(content(11), out), e2ee::Error::too_long);
    e2ee::RecordSealer tooLittle(k, 10);
    EXPECT_FALSE(tooLittle.seal(content(9), out));
    EXPECT_EQ(tooLittle.finish(out), e2ee::Error::cut_short);
    e2ee::RecordSealer empty(k, 0);
    EXPECT_EQ(empty.seal("x", out), e2ee::Error::too_long);
}

TEST(Records, aSinkThatRefusesStopsTheStream) {
    const auto k = key(3);
    const std::string plain = content(2 * R);
    const std::string cipher = seal(k, plain);
    int calls = 0;
    e2ee::RecordOpener opener(k, plain.size(), [&](std::string_view) { return ++calls < 1; });
    EXPECT_EQ(opener.open(cipher), std::errc::operation_canceled);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(opener.finish(), std::errc::operation_canceled);
}

// A download cut anywhere resumes at the first record it did not open whole: the
// opener from there, fed by a sealer from there, gives the rest of the same file.
TEST(Records, aStreamCutAnywhereResumesFromItsLastWholeRecord) {
    const auto k = key(5);
    const struct {
        std::size_t size;
        std::size_t cutAt; // bytes of the stream that arrived before the cut
    } cases[] = {
        {3 * R + 100, kSealed},         // on a boundary
        {3 * R + 100, kSealed + 1},     // one byte into record 1
        {3 * R + 100, 3 * kSealed - 1}, // one byte short of the last record
        {3 * R + 100, 3 * kSealed},     // only the short last record missing
        {3 * R, 2 * kSealed + 7},       // the last record is a whole one
        {R + 1, 100},                   // nothing whole: resumes from record 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " cut at " + std::to_string(c.cutAt));
        const std::string plain = content(c.size, 11);
        const std::string cipher = seal(k, plain);
        const auto head = open(k, c.size, std::string_view(cipher).substr(0, c.cutAt), 4099, 0,
                               /*finish=*/false);
        ASSERT_FALSE(head.error) << head.error.message();
        EXPECT_EQ(head.records, c.cutAt / kSealed);
        EXPECT_EQ(head.plain, plain.substr(0, head.records * R));

        const std::string tail = seal(k, plain, 32768, head.records);
        EXPECT_EQ(tail, cipher.substr(head.records * kSealed));
        const auto rest = open(k, c.size, tail, 16384, head.records);
        EXPECT_FALSE(rest.error) << rest.error.message();
        EXPECT_EQ(head.plain + rest.plain, plain);
        EXPECT_EQ(rest.records, (c.size - 1) / R + 1);
    }
}

TEST(Records, aResumedOpenerTakesOnlyTheTailOfItsOwnFile) {
    const auto k = key(6);
    const std::string plain = content(4 * R + 10);
    const std::string cipher = seal(k, plain);
    const auto recordAt = [&](std::size_t i) { return cipher.substr(i * kSealed, kSealed); };
    const std::string fromTwo = cipher.substr(2 * kSealed);
    // The same bytes and more: its record 4 is a whole one, not the marked last one.
    const std::string longer = plain + content(R, 3);

    struct Case {
        const char* what;
        std::uint64_t size;
        std::uint64_t first;
        std::string stream;
        e2ee::Error error;
    } cases[] = {
        {"the stream from record 1", plain.size(), 2, cipher.substr(kSealed), e2ee::Error::altered},
        {"the stream from record 3", plain.size(), 2, cipher.substr(3 * kSealed),
         e2ee::Error::altered},
        {"record 1 before the tail", plain.size(), 2, recordAt(1) + fromTwo, e2ee::Error::altered},
        {"the whole stream", plain.size(), 2, cipher, e2ee::Error::altered},
        {"the tail of another file's stream", plain.size(), 2, seal(key(7), plain, 32768, 2),
         e2ee::Error::altered},
        {"the tail of a longer file", plain.size(), 2, seal(k, longer, 32768, 2),
         e2ee::Error::altered},
        {"the tail cut short", plain.size(), 2, fromTwo.substr(0, fromTwo.size() - 1),
         e2ee::Error::cut_short},
        {"the tail and one byte more", plain.size(), 2, fromTwo + "x", e2ee::Error::too_long},
        {"an opener past the last record", plain.size(), 5, "", e2ee::Error::too_long},
    };
    for (const auto& c : cases) {
        const auto opened = open(k, c.size, c.stream, 16384, c.first);
        EXPECT_EQ(opened.error, c.error) << c.what << ": " << opened.error.message();
        EXPECT_EQ(opened.plain, plain.substr(2 * R, opened.plain.size())) << c.what;
    }
    std::string out;
    e2ee::RecordSealer pastTheEnd(k, plain.size(), 5);
    EXPECT_EQ(pastTheEnd.seal("x", out), e2ee::Error::too_long);
    EXPECT_EQ(pastTheEnd.finish(out), e2ee::Error::too_long);
    EXPECT_TRUE(out.empty());
}

} // namespace
