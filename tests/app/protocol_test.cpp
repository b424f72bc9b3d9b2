/*
 * Checks the message format byte by byte, in both directions. Outgoing messages come from the
 * compose functions, which join a keyword, blanks and values without refusing an empty ID. An
 * incoming message goes first to recognize(), which looks only at how it begins; the reader for
 * that kind then takes it apart and may still refuse it or return an empty value. Cases mostly sit
 * in tables of input and expected result run through one loop, and the tests share nothing but a
 * constant UUID.
 */
#include "app/protocol.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

using app::MessageKind;
using namespace std::literals;

// 36 characters long, which is what makes the block header further down 50 bytes.
const std::string kUuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Values go in as given. An empty ID is neither refused nor skipped: its blanks stay, so the
// positions of later fields do not move. "Pin  4821" still has three fields, the middle one empty.
TEST(ComposeTest, writesEveryOutgoingMessageByteForByte) {
    const struct {
        const char* what;
        // Filled while the table is built, so the compose calls have all run before the first
        // comparison.
        std::string composed;
        std::string expected;
    } cases[] = {
        {"createShortID", app::composeCreateShortId(), "createShortID"},
        {"createID", app::composeCreateId(), "createID"},
        {"joinID", app::composeJoinId("abc"), "joinID abc"},
        {"joinID with a UUID", app::composeJoinId(kUuid), "joinID " + kUuid},
        {"closeId", app::composeCloseId("abc"), "closeId abc"},
        {"Pin", app::composePin("abc", "4821"), "Pin abc 4821"},
        {"fileMetadata", app::composeFileMetadata("abc", 1024, "application/pdf", "report.pdf"),
         "fileMetadata abc 1024 application/pdf report.pdf"},
        {"fileMetadata keeps blanks in the name",
         app::composeFileMetadata("abc", 7, "text/plain", "my report  v2.txt"),
         "fileMetadata abc 7 text/plain my report  v2.txt"},
        {"fileMetadata of a size beyond 32 bits",
         app::composeFileMetadata("abc", 9'000'000'000, "application/octet-stream", "big"),
         "fileMetadata abc 9000000000 application/octet-stream big"},
        {"fileMetadata of an empty file", app::composeFileMetadata("abc", 0, "text/css", "e.css"),
         "fileMetadata abc 0 text/css e.css"},
        {"FileAccepted", app::composeFileAccepted("abc"), "FileAccepted abc"},
        {"FileSent", app::composeFileSent("abc"), "FileSent abc"},
        // An empty channel ID: keyword bytes alone, or two blanks side by side.
        {"joinID, empty ID", app::composeJoinId(""), "joinID "},
        {"closeId, empty ID", app::composeCloseId(""), "closeId "},
        {"FileAccepted, empty ID", app::composeFileAccepted(""), "FileAccepted "},
        {"FileSent, empty ID", app::composeFileSent(""), "FileSent "},
        {"Pin, empty ID", app::composePin("", "4821"), "Pin  4821"},
        {"fileMetadata, empty ID", app::composeFileMetadata("", 3, "image/png", "a.png"),
         "fileMetadata  3 image/png a.png"},
        {"FileBlock, empty ID", app::composeFileBlock("", 0, "x"), "FileBlock  0 \nx"},
        {"e2eCommit", app::composeE2eCommit("abc", "zWrE9_-aq0NUo5Yq6eqX0Mmp5v5ZRr9BHDkK1Lb2Fjc"),
         "e2eCommit abc zWrE9_-aq0NUo5Yq6eqX0Mmp5v5ZRr9BHDkK1Lb2Fjc"},
        {"e2eKey", app::composeE2eKey("abc", "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo"),
         "e2eKey abc hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo"},
        {"e2eCommit, empty ID", app::composeE2eCommit("", "c"), "e2eCommit  c"},
        {"resumable", app::composeResumable("abc"), "resumable abc"},
        {"resumable with a UUID", app::composeResumable(kUuid), "resumable " + kUuid},
        {"resumeRefused", app::composeResumeRefused("abc"), "resumeRefused abc"},
        {"resumeRefused, empty ID", app::composeResumeRefused(""), "resumeRefused "},
        // Texts go in as bytes, whatever they hold.
        {"non-ASCII name", app::composeFileMetadata("abc", 1, "text/plain", "\xc3\xbc.txt"),
         "fileMetadata abc 1 text/plain \xc3\xbc.txt"},
    };
    // EXPECT lets the loop go on after a mismatch; the label tells which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(c.composed, c.expected) << c.what;
    // Seven letters and the blank, which stays although no ID follows.
    EXPECT_EQ(app::composeCloseId("").size(), 8u);
}

// "FileBlock " is 10 bytes and the ID 3; a blank, the digit, a blank and the newline complete a
// header of 17. The 3 data bytes bring it to 20.
TEST(ComposeTest, fileBlockOfTheWorkedExampleIsTwentyBytes) {
    const std::string message = app::composeFileBlock("abc", 0, "xyz");
    EXPECT_EQ(message, "FileBlock abc 0 \nxyz");
    EXPECT_EQ(message.size(), 20u);
}

// The data starts right after the header's newline and runs to the end of the message, with
// neither a length nor escapes. Blanks, newlines and NUL inside it must therefore pass through
// unchanged.
TEST(ComposeTest, fileBlockCarriesDecimalNumberAndRawData) {
    // The s suffix keeps all 7 bytes; taken as a plain C string, the text would end at its leading
    // NUL and be empty.
    const std::string binary("\0\xff\r\n \x80:"s);
    const struct {
        // 64 bits wide: the largest value takes 20 digits, the longest this part of the header can
        // get.
        std::uint64_t block;
        std::string data;
        std::string expected;
    } cases[] = {
        {1, "d", "FileBlock abc 1 \nd"},
        {9, "d", "FileBlock abc 9 \nd"},
        {10, "d", "FileBlock abc 10 \nd"}, // the eleventh block
        {123456, "d", "FileBlock abc 123456 \nd"},
        {std::numeric_limits<std::uint64_t>::max(), "d", "FileBlock abc 18446744073709551615 \nd"},
        {2, binary, "FileBlock abc 2 \n"s + binary},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::composeFileBlock("abc", c.block, c.data), c.expected) << c.block;
}

// fileBlockHeaderSize() has to agree with what appendFileBlockHeader() really writes, or a buffer
// sized by the one would not fit the other.
TEST(ComposeTest, fileBlockHeaderAppendsAndMatchesItsSize) {
    // Both sides of a change in digit count (9 and 10, 99 and 100) plus the two extremes, where
    // miscounted digits would make the size wrong.
    for (const std::uint64_t block :
         {std::uint64_t{0}, std::uint64_t{9}, std::uint64_t{10}, std::uint64_t{99},
          std::uint64_t{100}, std::numeric_limits<std::uint64_t>::max()}) {
        for (const std::string& id : {""s, "abc"s, kUuid}) {
            // Text already in the buffer shows that the header is appended and overwrites nothing;
            // the 4 in the substr() calls is the length of this text.
            std::string buffer = "kept";
            app::appendFileBlockHeader(buffer, id, block);
            const std::string header = buffer.substr(4);
            EXPECT_EQ(buffer.substr(0, 4), "kept");
            EXPECT_EQ(header, "FileBlock " + id + " " + std::to_string(block) + " \n");
            EXPECT_EQ(app::fileBlockHeaderSize(id, block), header.size());
        }
    }
    // A full block of a UUID channel: a 50-byte header.
    EXPECT_EQ(app::fileBlockHeaderSize(kUuid, 0), 50u);
    // 32818 in all: the data adds its own length and nothing else.
    EXPECT_EQ(app::composeFileBlock(kUuid, 0, std::string(32768, 'z')).size(), 50u + 32768u);
}

// Some keywords include a trailing blank, such as "Created " and "ResumeFrom ", and others do not,
// such as "Accepted" and "AskJoin". That decides the edge cases: "Createdabc" is nothing, while
// "AcceptedXYZ" is Accepted. The match is case-sensitive, starts at the very first byte and
// ignores what follows, so a recognised message may still lack its fields.
TEST(RecognizeTest, firstKeywordMatchedOverItsFullLengthDecides) {
    const struct {
        std::string message;
        MessageKind expected;
    } cases[] = {
        {"Created abc-def-ghi", MessageKind::Created},
        {"Created ", MessageKind::Created},
        {"Created", MessageKind::None}, // shorter than "Created "
        {"Createdabc", MessageKind::None},
        {"Metadata a:b:c:d", MessageKind::Metadata},
        {"Metadata ", MessageKind::Metadata},
        {"Metadata", MessageKind::None},
        {"Metadata:a:b:c", MessageKind::None},
        {"Accepted", MessageKind::Accepted},
        {"Accepted abc", MessageKind::Accepted},
        {"AcceptedXYZ", MessageKind::Accepted}, // whatever follows, no blank needed
        {"Accepte", MessageKind::None},
        {"Closed", MessageKind::Closed},
        {"Closed:by peer", MessageKind::Closed},
        {"Close", MessageKind::None},
        {"AskPin", MessageKind::AskPin},
        {"AskPin please", MessageKind::AskPin},
        {"AskPi", MessageKind::None},
        {"AskJoin 192.0.2.7:50432 4821", MessageKind::AskJoin},
        {"AskJoin", MessageKind::AskJoin},
        {"AskJoined", MessageKind::AskJoin},
        {"Joined abc", MessageKind::Joined},
        {"Joined", MessageKind::Joined},
        {"Join", MessageKind::None},
        {"NoChannel", MessageKind::NoChannel},
        {"NoChannelabc", MessageKind::NoChannel},
        {"Timeout", MessageKind::Timeout},
        {"Timeout!", MessageKind::Timeout},
        {"Timeou", MessageKind::None},
        {"TransferFailed abc", MessageKind::TransferFailed},
        {"TransferFailed ", MessageKind::TransferFailed},
        {"TransferFailed", MessageKind::None}, // shorter than "TransferFailed "
        {"transferFailed abc", MessageKind::None},
        {"E2eCommit zWrE9_-aq0NUo5Yq6eqX0Mmp5v5ZRr9BHDkK1Lb2Fjc", MessageKind::E2eCommit},
        {"E2eCommit ", MessageKind::E2eCommit},
        {"E2eCommit", MessageKind::None},       // shorter than "E2eCommit "
        {"e2eCommit abc c", MessageKind::None}, // what the client sends is not what it gets
        {"E2eKey hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo", MessageKind::E2eKey},
        {"E2eKey ", MessageKind::E2eKey},
        {"E2eKey", MessageKind::None},
        {"E2ekey k", MessageKind::None},
        {"e2eKey abc k", MessageKind::None},
        {"ResumeFrom 3865470566", MessageKind::ResumeFrom},
        {"ResumeFrom ", MessageKind::ResumeFrom}, // resumeOffset() refuses what follows
        {"ResumeFrom", MessageKind::None},        // shorter than "ResumeFrom "
        {"resumeFrom 5", MessageKind::None},
        {"ResumeFrom\t5", MessageKind::None},
        {"resumable abc", MessageKind::None}, // what the client sends is not what it gets
        // Another letter case matches nothing.
        {"created abc", MessageKind::None},
        {"CREATED abc", MessageKind::None},
        {"metadata a:b:c:d", MessageKind::None},
        {"accepted", MessageKind::None},
        {"CLOSED", MessageKind::None},
        {"askpin", MessageKind::None},
        {"Askjoin a b", MessageKind::None},
        {"joined", MessageKind::None},
        {"Nochannel", MessageKind::None},
        {"TimeOut", MessageKind::None},
        // Anything else.
        {"", MessageKind::None},
        {" Created abc", MessageKind::None},
        {"Hello", MessageKind::None},
        // Bytes of a binary message are compared the same way.
        {"Accepted\0\xff\x80"s, MessageKind::Accepted},
        {"Created \0\x01"s, MessageKind::Created},
        {"\0Accepted"s, MessageKind::None},
        {"\xef\xbb\xbf"
         "Accepted",
         MessageKind::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::recognize(c.message), c.expected) << '"' << c.message << '"';
}

// The bare keyword is the shortest message of its kind, so it must match at exactly its own
// length. The list is written out by hand: a new kind is covered only once it is added here and in
// the table of the next test.
TEST(RecognizeTest, everyKeywordRecognisesItsOwnKind) {
    for (const MessageKind kind :
         {MessageKind::Created, MessageKind::Metadata, MessageKind::Accepted, MessageKind::Closed,
          MessageKind::AskPin, MessageKind::AskJoin, MessageKind::Joined, MessageKind::NoChannel,
          MessageKind::Timeout, MessageKind::TransferFailed, MessageKind::E2eCommit,
          MessageKind::E2eKey, MessageKind::ResumeFrom}) {
        EXPECT_FALSE(app::keyword(kind).empty());
        EXPECT_EQ(app::recognize(app::keyword(kind)), kind) << app::keyword(kind);
    }
    // None has no text of its own; an empty keyword would be a prefix of every message.
    EXPECT_TRUE(app::keyword(MessageKind::None).empty());
}

// The extensions' keywords come after the described ones in the table and no kind's
// keyword begins with another's, so no message changes its meaning by their coming.
TEST(RecognizeTest, noKeywordBeginsWithAnother) {
    // None is left out because its empty keyword begins every other one and would fail the check.
    const MessageKind kinds[] = {
        MessageKind::Created,        MessageKind::Metadata,  MessageKind::Accepted,
        MessageKind::Closed,         MessageKind::AskPin,    MessageKind::AskJoin,
        MessageKind::Joined,         MessageKind::NoChannel, MessageKind::Timeout,
        MessageKind::TransferFailed, MessageKind::E2eCommit, MessageKind::E2eKey,
        MessageKind::ResumeFrom};
    // Both loops run over the full list because starts_with() looks in one direction only. The 13
    // kinds give 156 ordered pairs.
    for (const MessageKind one : kinds)
        for (const MessageKind other : kinds) {
            // A keyword begins with itself, which is no conflict.
            if (one == other)
                continue;
            const auto a = app::keyword(one);
            const auto b = app::keyword(other);
            EXPECT_FALSE(a.starts_with(b)) << a << " / " << b;
        }
}

// A number has one accepted spelling: digits from the keyword to the end of the message, with no
// leading zero, sign, blank or trailing byte. 0 is refused as well, so a returned offset is at
// least 1. recognize() still reports ResumeFrom for "ResumeFrom 012", so whoever goes by the kind
// has to handle nullopt here.
TEST(ResumeOffsetTest, isAPlainDecimalCountAfterTheKeyword) {
    const struct {
        std::string message;
        // Empty rather than wrapped: one above the largest 64-bit value would otherwise come out
        // as 0.
        std::optional<std::uint64_t> offset;
    } cases[] = {
        {"ResumeFrom 1", 1},
        {"ResumeFrom 65552", 65552},
        {"ResumeFrom 3865470566", 3865470566},
        {"ResumeFrom 18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"ResumeFrom 18446744073709551616", std::nullopt}, // past 64 bits
        {"ResumeFrom 0", std::nullopt},
        {"ResumeFrom 012", std::nullopt},
        {"ResumeFrom +12", std::nullopt},
        {"ResumeFrom -12", std::nullopt},
        {"ResumeFrom 12 ", std::nullopt},
        {"ResumeFrom  12", std::nullopt},
        {"ResumeFrom 12x", std::nullopt},
        {"ResumeFrom 0x1f", std::nullopt},
        {"ResumeFrom 1\0"s, std::nullopt},
        {"ResumeFrom ", std::nullopt},
        {"ResumeFrom12", std::nullopt},
        {"Accepted 12", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::resumeOffset(c.message), c.offset) << '"' << c.message << '"';
}

// The value is the uncut rest of the message, so "E2eKey a b" gives "a b" and not "a". An empty
// result means either that nothing follows the keyword or that the message is of another kind;
// telling these apart takes recognize().
TEST(E2eValueTest, isEverythingAfterTheKeyword) {
    const struct {
        std::string message;
        std::string value;
    } cases[] = {
        {"E2eCommit zWrE9_-aq0NUo5Yq6eqX0Mmp5v5ZRr9BHDkK1Lb2Fjc",
         "zWrE9_-aq0NUo5Yq6eqX0Mmp5v5ZRr9BHDkK1Lb2Fjc"},
        {"E2eKey abc", "abc"},
        {"E2eKey a b", "a b"}, // the key check refuses it later
        {"E2eKey ", ""},
        {"Joined abc", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::e2eValue(c.message), c.value) << c.message;
}

// n separators give n + 1 fields, so an empty message is one empty field, never none. Runs of
// separators are not merged: "Created  x" has three fields with x as the third, so a doubled blank
// moves later values along. Bytes other than the chosen separator, NUL included, stay in their
// field.
TEST(SplitFieldsTest, cutsAtEverySeparatorKeepingEmptyFields) {
    using Fields = std::vector<std::string_view>;
    const struct {
        std::string message;
        char separator;
        // Views onto string literals, which live as long as the program, so the table owns no text
        // for them.
        Fields expected;
    } cases[] = {
        {"a b c", ' ', {"a", "b", "c"}},
        {"Created  x", ' ', {"Created", "", "x"}},
        {"Created ", ' ', {"Created", ""}},
        {"", ' ', {""}},
        {"abc", ' ', {"abc"}},
        {"a::b", ':', {"a", "", "b"}},
        {":a:", ':', {"", "a", ""}},
        {"a b:c d", ':', {"a b", "c d"}},
        {"a b:c d", ' ', {"a", "b:c", "d"}},
        {"x\0y z"s, ' ', {"x\0y"sv, "z"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::splitFields(c.message, c.separator), c.expected) << '"' << c.message << '"';
}

// The ID ends at the next blank, unlike that of transferFailedChannelId(), which takes the whole
// rest. "Created  abc" is cut into "Created", "" and "abc", so the ID is empty although
// recognize() still says Created. Callers have to expect an empty ID.
TEST(CreatedTest, channelIdIsTheSecondBlankField) {
    const struct {
        std::string message;
        std::string expected;
    } cases[] = {
        {"Created abc-def-ghi", "abc-def-ghi"},
        {"Created " + kUuid, kUuid},
        {"Created ", ""},               // nothing after the blank
        {"Created  abc", ""},           // two blanks in a row
        {"Created abc def", "abc"},     // further words ignored
        {"Created abc:def", "abc:def"}, // colons do not cut here
        {"Created \xff\x00z"s, "\xff\x00z"s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::createdChannelId(c.message), c.expected) << '"' << c.message << '"';
}

// Colons cut the message, so the keyword stays inside the first field. The display text is the
// first two fields joined by a blank, the name is the third and the key the fourth. Fields are
// counted from the front, so a colon in the name pushes its remainder into the key. "Metadata :::"
// shows two trailing blanks: one from the first field, one from the join.
TEST(MetadataTest, takesDisplayNameAndKeyFromColonFields) {
    const struct {
        std::string message;
        std::string display, fileName, key;
    } cases[] = {
        {"Metadata abc:1024:report.pdf:K3y_9", "Metadata abc 1024", "report.pdf", "K3y_9"},
        // Blanks do not cut: they stay in the display text and the name.
        {"Metadata From peer:12 kB:my report v2.pdf:k", "Metadata From peer 12 kB",
         "my report v2.pdf", "k"},
        // Five or more fields: the rest is ignored.
        {"Metadata a:b:name.txt:key:extra:more", "Metadata a b", "name.txt", "key"},
        // A colon in the reported name shifts every later field.
        {"Metadata a:b:C:\\dir\\x.txt:key", "Metadata a b", "C", "\\dir\\x.txt"},
        {"Metadata a:b:12:30 notes.txt:key", "Metadata a b", "12", "30 notes.txt"},
        // Empty fields.
        {"Metadata :::", "Metadata  ", "", ""},
        {"Metadata a:b::", "Metadata a b", "", ""},
        // Any bytes.
        {"Metadata a:b:\xc3\xbc\0\xff:k\x01"s, "Metadata a b", "\xc3\xbc\0\xff"s, "k\x01"},
    };
    for (const auto& c : cases) {
        const auto fields = app::parseMetadata(c.message);
        // ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(fields.has_value()) << c.message;
        EXPECT_EQ(fields->display, c.display) << c.message;
        EXPECT_EQ(fields->fileName, c.fileName) << c.message;
        EXPECT_EQ(fields->key, c.key) << c.message;
    }
}

// A plain byte count is exact, so low equals high. A scaled figure stands for a range: "1.0 GiB"
// may be off by 0.05 either way. 0.95 GiB is 1020054732.8 bytes, rounded down to 1020054732, and
// 1.05 GiB is 1127428915.2, rounded up to 1127428916. Rounding outwards keeps a size at the edge
// inside the range.
TEST(MetadataTest, readsTheAnnouncedSizeFromTheSummary) {
    const struct {
        std::string message;
        // Low end first, then high; nullopt where the summary holds no readable size.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    } cases[] = {
        {"Metadata Incoming file:a.txt (29 bytes, text/plain):a.txt:k", {{29, 29}}},
        {"Metadata Incoming file:a (1 byte, x/y):a:k", {{1, 1}}},
        {"Metadata Incoming file:big.iso (1.0 GiB, application/octet-stream):big.iso:k",
         {{1020054732, 1127428916}}},
        // The name may hold brackets of its own; the last " (" opens the summary.
        {"Metadata Incoming file:x (2 bytes, y).txt (5 bytes, text/plain):x:k", {{5, 5}}},
        {"Metadata abc:1024:report.pdf:K3y_9", std::nullopt},
        {"Metadata Incoming file:a (lots, x/y):a:k", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto fields = app::parseMetadata(c.message);
        // An unreadable size does not spoil the message: parsing succeeds and only announcedSize
        // stays empty.
        ASSERT_TRUE(fields) << c.message;
        // Fatal on a mismatch, since the range is read below and must not be taken from an empty
        // announcedSize.
        ASSERT_EQ(fields->announcedSize.has_value(), c.range.has_value()) << c.message;
        if (c.range) {
            EXPECT_EQ(fields->announcedSize->low, c.range->first) << c.message;
            EXPECT_EQ(fields->announcedSize->high, c.range->second) << c.message;
        }
    }
}

// Empty fields count, blanks do not cut: "Metadata a:b:c" has three fields and fails, while
// "Metadata :::" has four and is accepted.
TEST(MetadataTest, fewerThanFourFieldsAreNotEnough) {
    for (const std::string message :
         {"Metadata ", "Metadata a", "Metadata a:b", "Metadata a:b:c", "Metadata a b c d"})
        EXPECT_FALSE(app::parseMetadata(message).has_value()) << message;
}

// Here blanks cut and colons do not, so an address with its port stays whole. With two blanks in a
// row the peer comes out empty, but 1234 is still the third field and so the PIN.
TEST(AskJoinTest, takesPeerAddressAndPinFromBlankFields) {
    const struct {
        std::string message;
        std::string peer, pin;
    } cases[] = {
        {"AskJoin 192.0.2.7:50432 4821", "192.0.2.7:50432", "4821"},
        {"AskJoin [::1]:4000 1234 extra words", "[::1]:4000", "1234"},
        {"AskJoin  1234", "", "1234"},
        {"AskJoin a ", "a", ""},
    };
    for (const auto& c : cases) {
        const auto fields = app::parseAskJoin(c.message);
        ASSERT_TRUE(fields.has_value()) << c.message;
        EXPECT_EQ(fields->peerAddress, c.peer) << c.message;
        EXPECT_EQ(fields->pin, c.pin) << c.message;
    }
}

// recognize() takes each of these for AskJoin, as that keyword has no trailing blank, so the kind
// alone promises neither address nor PIN. "AskJoin " splits into two fields, the second empty; the
// form with colons is a single field.
TEST(AskJoinTest, fewerThanThreeFieldsAreNotEnough) {
    for (const std::string message :
         {"AskJoin", "AskJoin ", "AskJoin 192.0.2.7:50432", "AskJoin:192.0.2.7:1234"})
        EXPECT_FALSE(app::parseAskJoin(message).has_value()) << message;
}

// The ID is everything after the keyword and must equal the channel's exactly. Comparing only the
// beginning would let the failure of "abcd" count for "abc". Extra words are not cut off either,
// so "abc extra" matches no channel "abc".
TEST(RecognizeTest, transferFailedNamesItsChannel) {
    const struct {
        std::string message;
        std::string channelId;
        bool forAbc;
    } cases[] = {
        {"TransferFailed abc", "abc", true},
        {"TransferFailed abcd", "abcd", false},
        {"TransferFailed ab", "ab", false},
        {"TransferFailed ", "", false},
        {"TransferFailed abc extra", "abc extra", false},
        {"Closed abc", "", false},
    };
    for (const auto& c : cases) {
        // Puts the message into the failure text of both checks below.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(app::transferFailedChannelId(c.message), c.channelId);
        EXPECT_EQ(app::isTransferFailedFor(c.message, "abc"), c.forAbc);
    }
}

} // namespace
