// What the relay reads out of client messages and what it writes back.
#include "relay/messages.hpp"

#include <gtest/gtest.h>

namespace {

using relay::Command;
using K = Command::Kind;
using namespace std::string_literals;

// Every row goes through parseCommand without its second argument. Fields are cut at single
// blanks, so "Pin  123456" has an empty ID between its two blanks, while the last field takes all
// that is left, blanks included: "Pin chan 12 34" gives the PIN "12 34".
TEST(RelayMessages, recognisesEveryClientMessageAndItsFields) {
    struct Case {
        std::string message;
        K kind;
        std::string id;
        // Compared only for pin and offer rows; in the others the empty string asserts nothing.
        std::string extra; // pin, or name for offers
    };
    // The blank after a keyword or field decides between an empty field and a missing one: "joinID
    // " is a join with an empty ID, "joinID" is unknown. The twenty-digit size lies above
    // 18446744073709551615, the largest 64-bit value, and must be refused rather than wrapped
    // around.
    const Case cases[] = {
        {"createShortID", K::createWords, "", ""},
        {"createID", K::createUuid, "", ""},
        {"joinID able-acid-arm-ash", K::join, "able-acid-arm-ash", ""},
        {"joinID ", K::join, "", ""},
        {"closeId x", K::close, "x", ""},
        {"closeId ", K::close, "", ""},
        {"Pin chan 123456", K::pin, "chan", "123456"},
        {"Pin  123456", K::pin, "", "123456"},
        {"Pin chan ", K::pin, "chan", ""},
        {"Pin chan 12 34", K::pin, "chan", "12 34"},
        {"FileAccepted chan", K::accept, "chan", ""},
        {"FileSent chan", K::sent, "chan", ""},
        {"fileMetadata chan 12 text/plain my report.txt", K::offer, "chan", "my report.txt"},
        {"fileMetadata chan 0 a/b ", K::offer, "chan", ""},
        // Malformed: unknown, wrong case, trailing bytes, missing fields.
        {"createShortID ", K::unknown, "", ""},
        {"createid", K::unknown, "", ""},
        {"JoinID x", K::unknown, "", ""},
        {"joinID", K::unknown, "", ""},
        {"Pin chan", K::unknown, "", ""},
        {"fileMetadata chan -1 a/b n", K::unknown, "", ""},
        {"fileMetadata chan 12x a/b n", K::unknown, "", ""},
        {"fileMetadata chan 99999999999999999999 a/b n", K::unknown, "", ""},
        {"fileMetadata chan 12 a/b", K::unknown, "", ""},
        {"", K::unknown, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Command cmd = relay::parseCommand(c.message);
        EXPECT_EQ(cmd.kind, c.kind);
        // An unknown command promises nothing about its other fields here, so they are not
        // compared.
        if (c.kind == K::unknown)
            continue;
        EXPECT_EQ(cmd.channelId, c.id);
        if (c.kind == K::pin) {
            EXPECT_EQ(cmd.pin, c.extra);
        }
        if (c.kind == K::offer) {
            EXPECT_EQ(cmd.name, c.extra);
        }
    }
}

// The header ends at the first blank followed by a line feed, and everything behind it is raw
// data. The second row carries the same pair again inside its data, which must come through uncut.
TEST(RelayMessages, cutsFileBlockHeaderFromBinaryData) {
    struct Case {
        std::string message;
        bool ok;
        std::string id;
        std::uint64_t number;
        std::string data;
    };
    // The s suffix keeps the bytes behind the NUL. Without it both the message and the expected
    // data would end there, and the row would still pass while testing less.
    const Case cases[] = {
        {"FileBlock abc 0 \nxyz", true, "abc", 0, "xyz"},
        {"FileBlock abc 10 \n\n \n\0\xff"s, true, "abc", 10, "\n \n\0\xff"s},
        {"FileBlock abc 3 \n", true, "abc", 3, ""},
        {"FileBlock  0 \nd", true, "", 0, "d"},
        {"FileBlock abc 0\nxyz", false, "", 0, ""},  // no blank before the line feed
        {"FileBlock abc x \nxyz", false, "", 0, ""}, // no number
        {"FileBlock abc 0 xyz", false, "", 0, ""},   // no line feed
        {"FileBlock abc -1 \nxyz", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Command cmd = relay::parseCommand(c.message);
        // Compares only whether the message is a block, so a refused row may come back as any
        // other kind. A mismatch ends the whole test, later rows included.
        ASSERT_EQ(cmd.kind == K::block, c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(cmd.channelId, c.id);
        EXPECT_EQ(cmd.blockNumber, c.number);
        EXPECT_EQ(cmd.data, c.data);
    }
}

TEST(RelayMessages, keyMessagesCarryExactlyFortyThreeBase64UrlCharacters) {
    // The first eight characters hold both ends of each range (A-Z, a-z, 0-9) and the two symbols;
    // 8 + 35 makes 43.
    const std::string value = "AZaz09-_" + std::string(35, 'Q'); // 43, every kind of character
    struct Case {
        std::string message;
        K kind;
        std::string id;
    };
    // Most bad values keep the right length, so that only the character can be the reason for
    // refusal: substr(1) leaves 42 and one wrong character makes 43 again, substr(2) leaves 41 and
    // "==" does the same. The first two malformed rows are the opposite, good characters with a
    // length of 42 and 44.
    const Case cases[] = {
        {"e2eCommit able-acid-arm-ash " + value, K::e2eCommit, "able-acid-arm-ash"},
        {"e2eKey able-acid-arm-ash " + value, K::e2eKey, "able-acid-arm-ash"},
        {"e2eKey  " + value, K::e2eKey, ""}, // an empty ID is refused later, as for others
        // Malformed: the value's length and characters, missing fields, padding,
        // blanks, the keyword's case.
        {"e2eCommit chan " + value.substr(1), K::unknown, ""},
        {"e2eCommit chan " + value + "A", K::unknown, ""},
        {"e2eCommit chan " + value.substr(1) + "=", K::unknown, ""},
        {"e2eCommit chan " + value.substr(1) + "+", K::unknown, ""},
        {"e2eCommit chan " + value.substr(1) + "/", K::unknown, ""},
        {"e2eCommit chan " + value.substr(2) + "==", K::unknown, ""},
        {"e2eCommit chan " + value.substr(1) + " ", K::unknown, ""},
        {"e2eCommit chan " + value + " ", K::unknown, ""},
        {"e2eCommit chan  " + value, K::unknown, ""},
        {"e2eKey chan " + value.substr(1) + "\n", K::unknown, ""},
        {"e2eKey chan " + value.substr(1) + "\xc3", K::unknown, ""},
        {"e2eCommit " + value, K::unknown, ""},
        {"e2eCommit chan", K::unknown, ""},
        {"e2eCommit chan ", K::unknown, ""},
        {"e2eCommit", K::unknown, ""},
        {"E2eCommit chan " + value, K::unknown, ""},
        {"E2EKEY chan " + value, K::unknown, ""},
        {"e2ecommit chan " + value, K::unknown, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Command cmd = relay::parseCommand(c.message);
        EXPECT_EQ(cmd.kind, c.kind);
        // Refused rows stop here, so the parse without the extensions further down runs for the
        // accepted rows only.
        if (c.kind == K::unknown)
            continue;
        EXPECT_EQ(cmd.channelId, c.id);
        EXPECT_EQ(cmd.value, value);
        // A relay without the extensions knows none of them.
        EXPECT_EQ(relay::parseCommand(c.message, false).kind, K::unknown);
    }
    // Without the extensions everything else reads as before.
    EXPECT_EQ(relay::parseCommand("FileAccepted chan", false).kind, K::accept);
}

// These two are stricter than the older messages: "joinID " is accepted with an empty ID,
// "resumable " is not, and a blank inside or behind the ID makes the message unknown.
TEST(RelayMessages, resumeMessagesNameOneChannelAndOnlyWithTheExtensions) {
    const struct {
        std::string message;
        K kind;
        std::string id;
    } cases[] = {
        {"resumable able-acid-arm-ash", K::resumable, "able-acid-arm-ash"},
        {"resumeRefused able-acid-arm-ash", K::resumeRefused, "able-acid-arm-ash"},
        {"resumable 2f1c0e3a-5b7d-4c9e-8a6f-0d1b3c5e7a9f", K::resumable,
         "2f1c0e3a-5b7d-4c9e-8a6f-0d1b3c5e7a9f"},
        // Malformed: no ID, an empty one, more than one field, the keyword's case.
        {"resumable", K::unknown, ""},
        {"resumable ", K::unknown, ""},
        {"resumable  chan", K::unknown, ""},
        {"resumable chan ", K::unknown, ""},
        {"resumeRefused chan 5", K::unknown, ""},
        {"Resumable chan", K::unknown, ""},
        {"resumerefused chan", K::unknown, ""},
        {"ResumeFrom 5", K::unknown, ""}, // the relay's own message
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Command cmd = relay::parseCommand(c.message);
        EXPECT_EQ(cmd.kind, c.kind);
        // Checked for refused rows too, unlike in the tests above: an unknown command must leave
        // the channel ID empty here.
        EXPECT_EQ(cmd.channelId, c.id);
        EXPECT_EQ(relay::parseCommand(c.message, false).kind, K::unknown);
    }
    // The way back from kind to keyword has to give the same spelling the parser accepts, capital
    // included.
    EXPECT_EQ(relay::keyword(K::resumable), "resumable");
    EXPECT_EQ(relay::keyword(K::resumeRefused), "resumeRefused");
}

// The keyword is matched as a prefix with no blank required, so "e2eKeysecret" still yields only
// "e2eKey" and the rest stays out. Both the client's small and the relay's capital first letter
// are known. An empty result means the message is not a key message.
TEST(RelayMessages, logLinesQuoteNoMoreOfAKeyMessageThanItsKeyword) {
    const std::pair<std::string, std::string> cases[] = {
        {"e2eCommit chan secret", "e2eCommit"},
        {"e2eKey", "e2eKey"},
        {"e2eKeysecret", "e2eKey"},
        {"fileMetadata chan 1 a/b n", ""},
        {"E2eKey chan secret", "E2eKey"},
        {"E2eCommit secret", "E2eCommit"},
        {"e2e chan secret", ""},
    };
    for (const auto& [message, word] : cases)
        EXPECT_EQ(relay::keyMessageKeyword(message), word) << message;
}

TEST(RelayMessages, offerSizeTakesTheFullUnsignedRange) {
    // The size is 2^40. Cut to 32 bits it would leave 0, so a narrower type anywhere on the way
    // shows up here.
    auto c = relay::parseCommand("fileMetadata c 1099511627776 a/b n");
    ASSERT_EQ(c.kind, K::offer);
    EXPECT_EQ(c.size, 1099511627776ull);
}

TEST(RelayMessages, cleansFileNamesIntoOneHarmlessSegment) {
    // Each bad character becomes one underscore, which keeps the length: "\r\x7f" turns into "__".
    // Names that are empty or only dots are replaced as well, since "." and ".." mean directories.
    // Letters beyond ASCII stay as they are.
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"my report #1.txt", "my report #1.txt"},
        {"a:b:c.txt", "a_b_c.txt"},
        {"../etc/passwd", ".._etc_passwd"},
        {"back\\slash", "back_slash"},
        {"line\nfeed\r\x7f", "line_feed__"},
        {"nul\0byte"s, "nul_byte"},
        {"", "_"},
        {".", "_"},
        {"..", "__"},
        {"Ünïcødé – ok", "Ünïcødé – ok"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(relay::cleanFileName(in), out) << in;
}

TEST(RelayMessages, hidesNoCharacterThatDisguisesAName) {
    // A whole UTF-8 sequence becomes a single underscore, so the three bytes of U+202E give one
    // "_". The literals around b, c and d are split because a hex escape swallows every hex digit
    // after it: "\xA6b" would be read as one number. The neighbour rows sit just outside the
    // replaced ranges, such as U+200A before U+200B and U+00A0 after U+009F.
    const std::pair<std::string, std::string> cases[] = {
        // Right-to-left override: "invoice\u202Etxt.exe" shows as "invoiceexe.txt".
        {"invoice\xE2\x80\xAEtxt.exe", "invoice_txt.exe"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "____"}, // U+202A-U+202D
        {"a\xE2\x81\xA6"
         "b\xE2\x81\xA7"
         "c\xE2\x81\xA8"
         "d\xE2\x81\xA9",
         "a_b_c_d_"},                                         // isolates
        {"zero\xE2\x80\x8Bwidth\xE2\x80\x8F", "zero_width_"}, // U+200B, U+200F
        {"\xEF\xBB\xBF"
         "bom.txt",
         "_bom.txt"},                   // U+FEFF
        {"c1\xC2\x80\xC2\x9F", "c1__"}, // U+0080, U+009F
        {".\xE2\x80\x8B.", "._."},      // no longer only dots
        // Their neighbours are ordinary characters and stay.
        {"\xC2\xA0nbsp \xE2\x80\x8A hair \xE2\x80\x90 hyphen \xE2\x80\xAF",
         "\xC2\xA0nbsp \xE2\x80\x8A hair \xE2\x80\x90 hyphen \xE2\x80\xAF"},
        {"\xE2\x81\xA5 \xE2\x81\xAA \xEF\xBB\xBE", "\xE2\x81\xA5 \xE2\x81\xAA \xEF\xBB\xBE"},
        {"cut \xE2\x80", "cut \xE2\x80"}, // an unfinished sequence is left alone
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(relay::cleanFileName(in), out) << in;
}

TEST(RelayMessages, servesOnlyPlainMediaTypes) {
    // A type passes unchanged or is replaced whole, never repaired: cutting "; charset=utf-8" off
    // would be wrong here. It needs exactly one slash with text on both sides. The last row is 120
    // + 1 + 10 = 131 characters long and is refused for its length alone.
    const std::pair<std::string, std::string> cases[] = {
        {"application/pdf", "application/pdf"},
        {"image/svg+xml", "image/svg+xml"},
        {"text/plain", "text/plain"},
        {"text/html; charset=utf-8", "application/octet-stream"},
        {"text/html\r\nSet-Cookie: x=1", "application/octet-stream"},
        {"nothing", "application/octet-stream"},
        {"/x", "application/octet-stream"},
        {"x/", "application/octet-stream"},
        {"a/b/c", "application/octet-stream"},
        {"a:b/c", "application/octet-stream"},
        {"", "application/octet-stream"},
        {std::string(120, 'a') + "/" + std::string(10, 'b'), "application/octet-stream"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(relay::cleanMediaType(in), out) << in;
}

TEST(RelayMessages, metadataFieldsSplitAtColonsAsTheClientCutsThem) {
    // 1536 bytes are 1536 / 1024 = 1.5 KiB in the summary. The name appears twice, once for
    // reading and once as a field of its own.
    std::string m = relay::metadataMessage("a b.txt", 1536, "text/plain", "00ff");
    // Cut at colons: summary, summary, name, key, and nothing more.
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Each round cuts up to the next colon and restarts one past it. The piece behind the last
    // colon has no colon to end it and is added after the loop.
    for (std::size_t at; (at = m.find(':', start)) != std::string::npos; start = at + 1)
        fields.push_back(m.substr(start, at - start));
    fields.push_back(m.substr(start));
    // Stops the test before the indexing below can run past the end. Three colons make four
    // fields, so one stray colon in any part would show here.
    ASSERT_EQ(fields.size(), 4u) << m;
    EXPECT_EQ(fields[0], "Metadata Incoming file");
    EXPECT_EQ(fields[1], "a b.txt (1.5 KiB, text/plain)");
    EXPECT_EQ(fields[2], "a b.txt");
    EXPECT_EQ(fields[3], "00ff");
}

// Clients compare these texts literally, so a changed blank or capital breaks them. The relay's
// key messages begin with a capital E where the client's own begin with a small one.
TEST(RelayMessages, relayMessagesSpelledAsClientsExpect) {
    EXPECT_EQ(relay::createdMessage("a-b-c-d"), "Created a-b-c-d");
    EXPECT_EQ(relay::joinedMessage("a-b-c-d"), "Joined a-b-c-d");
    EXPECT_EQ(relay::askJoinMessage("127.0.0.1", "042917"), "AskJoin 127.0.0.1 042917");
    EXPECT_EQ(relay::transferFailedMessage("a-b-c-d"), "TransferFailed a-b-c-d");
    EXPECT_EQ(relay::e2eCommitMessage("c0mm1t"), "E2eCommit c0mm1t");
    EXPECT_EQ(relay::e2eKeyMessage("k3y"), "E2eKey k3y");
    EXPECT_EQ(relay::resumeFromMessage(1048576), "ResumeFrom 1048576");
    EXPECT_TRUE(relay::isKeyHandOver("E2eKey k3y"));
    EXPECT_TRUE(relay::isKeyHandOver("E2eCommit c0mm1t"));
    // The keyword counts only with a blank behind it and only at the start, so neither a glued
    // word nor a file name containing "E2eKey " is taken for a key message.
    EXPECT_FALSE(relay::isKeyHandOver("E2eKeyk3y"));
    EXPECT_FALSE(relay::isKeyHandOver("Metadata Incoming file:E2eKey x"));
}

} // namespace
