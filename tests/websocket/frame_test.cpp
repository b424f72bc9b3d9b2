// The frame codec without any I/O: encoding, masking, decoding, violations,
// limits, and independence from how the input is cut.
#include "support/sample_bytes.hpp"
#include "websocket/frame.hpp"
#include "wire.hpp"

#include <gtest/gtest.h>
#include <random>
#include <set>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using websocket::Decoder;
using websocket::Event;
using websocket::MaskKey;
using websocket::Opcode;
using websocket::Role;
using wstest::firstByte;
using wstest::rawFrame;

// Runs the frame encoder and decoder on strings in memory. The encoding tests produce bytes and
// take them apart with a separate parser, so an error shared by encoder and decoder cannot hide.
// The decoding tests go the other way: they build frames by hand, often broken ones, feed them to
// a Decoder and compare the events that come out, each turned into one line of text. A Decoder
// keeps its state between calls, such as a started message or an earlier failure, so the order of
// the input matters and each case gets a new one.
constexpr std::uint8_t kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                       kPong = 0xA;
// Four different bytes, so masking that starts at the wrong place in the key gives a wrong result.
constexpr MaskKey kKey{0x12, 0x34, 0x56, 0x78};

// An event as one line, so lists of events compare and print readably.
std::string describe(const Event& e) {
    switch (e.kind) {
    case Event::Kind::needMore:
        return "needMore";
    case Event::Kind::message:
        // The type is shown as its opcode number, so "message 1 hi" is a text message and "message
        // 2 hi" a binary one.
        return "message " + std::to_string(static_cast<int>(e.messageType)) + " " + e.payload;
    case Event::Kind::ping:
        return "ping " + e.payload;
    case Event::Kind::pong:
        return "pong " + e.payload;
    case Event::Kind::close:
        return "close " + std::to_string(e.code) + " " + e.reason;
    case Event::Kind::error:
        return "error " + std::to_string(e.code);
    }
    // Reached only with a value outside the enumeration; without it the function could end without
    // a result.
    return "?";
}

// Feeds `input` in pieces of the sizes `cut` gives and collects every event up
// to the first error (included).
template <class Cut>
std::vector<std::string> decodeInPieces(Decoder& d, std::string_view input, Cut cut) {
    std::vector<std::string> events;
    while (!input.empty()) {
        // A cut of 0 is raised to 1, as an empty piece would make no progress and the loop would
        // not end. A cut beyond the end is harmless, since substr stops there.
        std::string_view piece = input.substr(0, std::max<std::size_t>(1, cut()));
        input.remove_prefix(piece.size());
        // One piece can complete several frames, so the decoder is asked again until it wants
        // more. next() shortens the view by what it has taken, which is why needMore must leave
        // the piece empty: anything left would be lost when the next piece is cut.
        for (;;) {
            Event e = d.next(piece);
            if (e.kind == Event::Kind::needMore)
                break;
            events.push_back(describe(e));
            if (e.kind == Event::Kind::error)
                return events;
        }
        EXPECT_TRUE(piece.empty()) << "needMore left input unread";
    }
    return events;
}

std::vector<std::string> decodeAll(Decoder& d, std::string_view input) {
    // The lambda sees this function's own view, which stays whole while decodeInPieces shortens
    // its copy. The cut is thus the full length and everything goes in as one piece.
    return decodeInPieces(d, input, [&] { return input.size(); });
}

std::vector<std::string> decodeAll(Role sender, std::string_view input, std::size_t limit = 0) {
    // The role is that of the side that sent the bytes, which decides whether masked frames are
    // required or refused. A limit of 0 means no limit.
    Decoder d(sender, limit);
    return decodeAll(d, input);
}

// Keys 1,2,3,... so a test can tell which frame got which key.
websocket::MaskSource countingKeys() {
    // The counter is shared, so copies of the source go on counting together instead of each
    // starting again. The first key is 1, 2, 0xA5, 0x5A and the second 2, 3, 0xA5, 0x5A. The
    // counter is one byte wide, so keys repeat after 256 frames.
    auto n = std::make_shared<std::uint8_t>(0);
    return [n] {
        ++*n;
        return MaskKey{*n, static_cast<std::uint8_t>(*n + 1), 0xA5, 0x5A};
    };
}

std::string pattern(std::size_t size) {
    // Letters a to z over and over. 4096 is not a multiple of 26, so the second frame begins with
    // a different letter than the first, and swapped or repeated frames show up in the joined
    // text.
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// ---- encoding ----------------------------------------------------------------

TEST(FrameEncoding, cutsMessagesIntoFramesOfAtMostTheLimit) {
    struct Case {
        std::size_t size;
        std::size_t maxFrame;
        std::vector<std::size_t> frames;
    };
    // 8 * 4096 + 50 = 32818, the longest case that has a limit.
    std::vector<std::size_t> eightAndFifty(8, 4096);
    eightAndFifty.push_back(50);
    // The sizes sit on both sides of each change: 125 and 126 for the length encoding, 4096 and
    // 4097 for the cut. 8192 must give two full frames and no empty third. A maximum of 0 turns
    // cutting off, so 70000 bytes stay in one frame.
    const Case cases[] = {
        {0, 4096, {0}},
        {1, 4096, {1}},
        {125, 4096, {125}},
        {126, 4096, {126}},
        {4095, 4096, {4095}},
        {4096, 4096, {4096}},
        {4097, 4096, {4096, 1}},
        {8192, 4096, {4096, 4096}},
        {32818, 4096, eightAndFifty},
        {70000, 0, {70000}},
        {0, 0, {0}},
    };
    for (const auto& [size, maxFrame, expected] : cases) {
        SCOPED_TRACE("size " + std::to_string(size) + " max " + std::to_string(maxFrame));
        const std::string payload = pattern(size);
        std::string out;
        // The empty last argument means no key source, and the frames come out unmasked.
        websocket::appendMessage(out, Opcode::text, payload, maxFrame, {});
        const auto frames = wstest::parseFrames(out);
        ASSERT_TRUE(frames);
        std::vector<std::size_t> sizes;
        std::string joined;
        for (std::size_t i = 0; i < frames->size(); ++i) {
            const auto& f = (*frames)[i];
            sizes.push_back(f.payload.size());
            joined += f.payload;
            // The message type stands on the first frame only and the fin bit on the last only; a
            // message of one frame has both.
            EXPECT_EQ(f.opcode, i == 0 ? kText : kCont) << "frame " << i;
            EXPECT_EQ(f.fin, i + 1 == frames->size()) << "frame " << i;
            EXPECT_EQ(f.rsv, 0);
            EXPECT_FALSE(f.masked);
        }
        EXPECT_EQ(sizes, expected);
        EXPECT_EQ(joined, payload);
    }
}

TEST(FrameEncoding, usesTheShortestLengthEncoding) {
    // The header is 2 bytes while the length fits the first 7-bit field, up to 125. Two more bytes
    // carry lengths up to 65535, which makes 4, and eight more carry anything longer, which makes
    // 10.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 2},     {125, 2},    {126, 4},
                                                         {65535, 4}, {65536, 10}, {100000, 10}};
    for (const auto& [size, headerSize] : cases) {
        std::string out;
        websocket::appendFrame(out, Opcode::binary, true, std::string(size, 'x'));
        // What is left after taking away the payload is the header. The masked version must be
        // larger by exactly the 4 bytes of the key.
        EXPECT_EQ(out.size() - size, headerSize) << "payload " << size;
        std::string masked;
        websocket::appendFrame(masked, Opcode::binary, true, std::string(size, 'x'), &kKey);
        EXPECT_EQ(masked.size() - size, headerSize + 4) << "masked payload " << size;
    }
}

TEST(FrameEncoding, clientFramesCarryAFreshKeyEachAndServerFramesNone) {
    // Three full frames and one of 7 bytes, which gives the four frames expected below.
    const std::string payload = testsupport::randomBytes(3 * 4096 + 7);
    std::string client;
    websocket::appendMessage(client, Opcode::text, payload, 4096, countingKeys());
    const auto frames = wstest::parseFrames(client);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 4u);
    std::string joined;
    for (std::size_t i = 0; i < frames->size(); ++i) {
        const auto& f = (*frames)[i];
        EXPECT_TRUE(f.masked);
        // countingKeys starts at 1, so frame i must carry the key that begins with i + 1. A key
        // drawn twice for one frame, or kept for two, would break the match.
        const auto n = static_cast<std::uint8_t>(i + 1);
        EXPECT_EQ(f.key, (MaskKey{n, static_cast<std::uint8_t>(n + 1), 0xA5, 0x5A}));
        joined += f.payload;
    }
    EXPECT_EQ(joined, payload);
    // Masked bytes on the wire differ from the payload.
    EXPECT_EQ(client.find(payload.substr(0, 64)), std::string::npos);

    // The real key source: no two frames of a long message share a key.
    std::string real;
    // 64 full frames need 64 keys. With random 32-bit keys the chance that two of them agree is
    // about one in two million, so a failure here practically means that a key was reused.
    websocket::appendMessage(real, Opcode::text, std::string(64 * 4096, 'z'), 4096,
                             websocket::randomMaskKey);
    const auto realFrames = wstest::parseFrames(real);
    ASSERT_TRUE(realFrames);
    std::set<MaskKey> keys;
    for (const auto& f : *realFrames)
        keys.insert(f.key);
    EXPECT_EQ(keys.size(), 64u);

    std::string server;
    websocket::appendMessage(server, Opcode::text, payload, 4096, {});
    const auto serverFrames = wstest::parseFrames(server);
    ASSERT_TRUE(serverFrames);
    for (const auto& f : *serverFrames)
        EXPECT_FALSE(f.masked);
    EXPECT_NE(server.find(payload.substr(0, 64)), std::string::npos);
}

#ifndef _WIN32
// Keys are drawn in batches: a child made by fork() must not go on with the part of
// its parent's batch that the parent will use as well.
TEST(FrameEncoding, aForkedChildDrawsOtherKeysThanItsParent) {
    constexpr int kKeys = 8;
    // Without this draw the parent might hold no batch yet at the fork, and each process would
    // fetch its own even if a fork were not noticed.
    websocket::randomMaskKey(); // the parent now holds a batch
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    // The child reports only through the pipe and its exit status. It leaves by _exit, which skips
    // exit handlers and the flushing of inherited buffers, so the parent's test output is not
    // written twice.
    if (child == 0) {
        for (int i = 0; i < kKeys; ++i) {
            const MaskKey key = websocket::randomMaskKey();
            if (write(pipeFds[1], key.data(), key.size()) != 4)
                _exit(1);
        }
        _exit(0);
    }
    // The parent has to close its copy of the writing end; otherwise the read loop below would not
    // see the end of the data after the child is done.
    close(pipeFds[1]);
    std::string parentKeys, childKeys;
    // The parent draws the same number of keys from the same point in its batch. Had the child
    // gone on with the inherited batch, both lists would be equal byte for byte.
    for (int i = 0; i < kKeys; ++i) {
        const MaskKey key = websocket::randomMaskKey();
        parentKeys.append(key.begin(), key.end());
    }
    char buffer[4 * kKeys];
    // A read may return only part of the data, so the pieces are added up until read gives 0, the
    // end of the pipe.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        childKeys.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // All 32 bytes must have come; a child that stopped early would otherwise pass as having
    // different keys.
    ASSERT_EQ(childKeys.size(), parentKeys.size());
    EXPECT_NE(childKeys, parentKeys);
}
#endif

TEST(FrameEncoding, maskingInPiecesAtAnyOffsetEqualsMaskingWhole) {
    const std::string plain = testsupport::randomBytes(100, 7);
    std::string whole = plain;
    websocket::applyMask(whole.data(), whole.size(), kKey);
    // The whole result is first checked against the definition, byte i XOR key byte i % 4, so that
    // it can serve as the reference for the pieces.
    for (std::size_t i = 0; i < whole.size(); ++i)
        ASSERT_EQ(static_cast<std::uint8_t>(whole[i]),
                  static_cast<std::uint8_t>(plain[i]) ^ kKey[i % 4])
            << "byte " << i;
    // Most cuts are not multiples of 4, so the second piece starts in the middle of the key. After
    // a cut at 5 it must begin with key byte 5 % 4 = 1, which the offset argument makes possible.
    for (const std::size_t cut : {1u, 2u, 3u, 5u, 8u, 9u, 17u, 63u}) {
        std::string pieces = plain;
        websocket::applyMask(pieces.data(), cut, kKey, 0);
        websocket::applyMask(pieces.data() + cut, pieces.size() - cut, kKey, cut);
        EXPECT_EQ(pieces, whole) << "cut at " << cut;
    }
}

TEST(FrameEncoding, roundTripsThroughTheDecoderForBothRoles) {
    const std::string payload = testsupport::randomBytes(20000, 3);
    for (const Role sender : {Role::client, Role::server}) {
        std::string wire;
        // 20000 bytes need five frames, so the decoder also has to join fragments, masked with a
        // different key each when the sender is a client.
        websocket::appendMessage(wire, Opcode::binary, payload, 4096,
                                 sender == Role::client ? countingKeys() : websocket::MaskSource{});
        websocket::appendFrame(wire, Opcode::ping, true, "p");
        // The decoder is given the sender's role, not the reader's: Role::client here means that
        // it reads what a client sent.
        Decoder d(sender);
        std::string_view in(wire);
        // The call stops at the end of the first event and leaves the ping in the view for the
        // next call.
        Event e = d.next(in);
        ASSERT_EQ(e.kind, Event::Kind::message);
        EXPECT_EQ(e.messageType, Opcode::binary);
        EXPECT_EQ(e.payload, payload);
        // The ping was unmasked on purpose: a server decoder takes it, a client
        // decoder refuses it.
        e = d.next(in);
        EXPECT_EQ(e.kind, sender == Role::server ? Event::Kind::ping : Event::Kind::error);
    }
}

TEST(FrameEncoding, closePayloadHoldsTheCodeAndAReasonThatFitsAControlFrame) {
    EXPECT_EQ(websocket::closePayload(0), "");
    // The code goes first, in two bytes with the high one in front: 1000 is 0x03E8.
    EXPECT_EQ(websocket::closePayload(1000), std::string("\x03\xE8", 2));
    // The literal is split after \xA1 because a hex escape takes in every hex digit that follows,
    // and the b of "bye" is one.
    EXPECT_EQ(websocket::closePayload(4001, "bye"), std::string("\x0F\xA1"
                                                                "bye",
                                                                5));
    // A control frame holds 125 bytes and the code takes 2, so a reason of 300 is cut to 123.
    EXPECT_EQ(websocket::closePayload(1002, std::string(300, 'r')).size(), 125u);
}

// ---- decoding ----------------------------------------------------------------

TEST(FrameDecoding, everyViolationFailsWithProtocolError) {
    struct Case {
        const char* name;
        Role sender;
        std::string bytes;
    };
    // Unmasked, so right for a server. Sent as a client's frame it is wrong for that reason alone,
    // which the case "unmasked close from a client" uses.
    const auto closeFrame = [](std::uint16_t code) {
        return rawFrame(firstByte(true, kClose), websocket::closePayload(code));
    };
    const std::string longPing(126, 'p');
    // Each entry is correct but for the fault in its name, so frames from a client are masked
    // unless the missing mask is the fault. closePayload(0) is empty, so code 0 needs its two zero
    // bytes written by hand. The length cases use more bytes than the number needs, such as 5
    // written in two bytes, or set the top bit, which a 64-bit length must leave clear.
    const Case cases[] = {
        {"reserved bit 1", Role::server, rawFrame(firstByte(true, kText, 4), "x")},
        {"reserved bit 2", Role::server, rawFrame(firstByte(true, kText, 2), "x")},
        {"reserved bit 3", Role::server, rawFrame(firstByte(true, kText, 1), "x")},
        {"reserved bit on a client frame", Role::client,
         rawFrame(firstByte(true, kText, 4), "x", kKey)},
        {"opcode 3", Role::server, rawFrame(firstByte(true, 0x3), "x")},
        {"opcode 7", Role::server, rawFrame(firstByte(true, 0x7), "x")},
        {"opcode 0xB", Role::server, rawFrame(firstByte(true, 0xB), "")},
        {"opcode 0xF", Role::server, rawFrame(firstByte(true, 0xF), "")},
        {"ping of 126 bytes", Role::server, rawFrame(firstByte(true, kPing), longPing)},
        {"close of 126 bytes", Role::server, rawFrame(firstByte(true, kClose), longPing)},
        {"pong of 126 bytes from a client", Role::client,
         rawFrame(firstByte(true, kPong), longPing, kKey)},
        {"fragmented ping", Role::server, rawFrame(firstByte(false, kPing), "p")},
        {"fragmented close", Role::server, rawFrame(firstByte(false, kClose), "")},
        {"masked frame from a server", Role::server, rawFrame(firstByte(true, kText), "x", kKey)},
        {"masked ping from a server", Role::server, rawFrame(firstByte(true, kPing), "", kKey)},
        {"unmasked frame from a client", Role::client, rawFrame(firstByte(true, kText), "x")},
        {"unmasked close from a client", Role::client, closeFrame(1000)},
        {"close code 0", Role::server,
         closeFrame(0) + rawFrame(firstByte(true, kClose), std::string(2, '\0'))},
        {"close code 999", Role::server, closeFrame(999)},
        {"close code 1004", Role::server, closeFrame(1004)},
        {"close code 1005", Role::server, closeFrame(1005)},
        {"close code 1006", Role::server, closeFrame(1006)},
        {"close code 1015", Role::server, closeFrame(1015)},
        {"close code 1100", Role::server, closeFrame(1100)},
        {"close code 2999", Role::server, closeFrame(2999)},
        {"close code 5000", Role::server, closeFrame(5000)},
        {"close code 65535", Role::server, closeFrame(65535)},
        {"close payload of one byte", Role::server, rawFrame(firstByte(true, kClose), "\x03")},
        {"continuation without a start", Role::server, rawFrame(firstByte(true, kCont), "x")},
        {"continuation after a whole message", Role::server,
         rawFrame(firstByte(true, kText), "a") + rawFrame(firstByte(false, kCont), "b")},
        {"text inside a fragmented message", Role::server,
         rawFrame(firstByte(false, kText), "a") + rawFrame(firstByte(true, kText), "b")},
        {"binary inside a fragmented message", Role::client,
         rawFrame(firstByte(false, kBinary), "a", kKey) +
             rawFrame(firstByte(true, kBinary), "b", kKey)},
        {"16-bit length under 126", Role::server,
         wstest::rawFrameWithLength(firstByte(true, kText), 2, 5, "hello")},
        {"64-bit length under 65536", Role::server,
         wstest::rawFrameWithLength(firstByte(true, kText), 8, 200, std::string(200, 'x'))},
        {"64-bit length with the top bit", Role::server,
         wstest::rawFrameWithLength(firstByte(true, kBinary), 8, std::uint64_t{1} << 63, "")},
    };
    for (const auto& [name, sender, bytes] : cases) {
        SCOPED_TRACE(name);
        Decoder d(sender);
        auto events = decodeAll(d, bytes);
        // "close code 0" first decodes the empty close (valid), then fails on the 0.
        ASSERT_FALSE(events.empty());
        // Only the last event is compared, as some cases start with valid frames: "continuation
        // after a whole message" first gives the message "a".
        EXPECT_EQ(events.back(), "error 1002");
        EXPECT_TRUE(d.failed());
        // A failed decoder stays failed: more good input changes nothing.
        std::string good = rawFrame(firstByte(true, kText), "ok",
                                    sender == Role::client ? std::optional(kKey) : std::nullopt);
        std::string_view more(good);
        Event again = d.next(more);
        EXPECT_EQ(describe(again), "error 1002");
        // The view keeps its full size: a failed decoder does not take any more input.
        EXPECT_EQ(more.size(), good.size());
    }
}

TEST(FrameDecoding, messagesOverTheLimitFailWithTooBig) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> events;
    };
    const std::string hundred(100, 'h');
    const std::string fifty(50, 'f');
    // The limit in these cases is 100 bytes. It counts the data of one message over all its
    // fragments, so 50 + 51 fails and 50 + 50 passes. It starts afresh with the next message and
    // leaves out the ping sent in between. The frame that declares 2^40 bytes has no payload at
    // all, so it must be refused from its header.
    const Case cases[] = {
        {"one frame at the limit",
         rawFrame(firstByte(true, kText), hundred),
         {"message 1 " + hundred}},
        {"one frame over the limit",
         rawFrame(firstByte(true, kText), hundred + "!"),
         {"error 1009"}},
        {"a huge declared length fails before any payload",
         wstest::rawFrameWithLength(firstByte(true, kBinary), 8, std::uint64_t{1} << 40, ""),
         {"error 1009"}},
        {"fragments at the limit",
         rawFrame(firstByte(false, kText), fifty) + rawFrame(firstByte(true, kCont), fifty),
         {"message 1 " + fifty + fifty}},
        {"fragments over the limit",
         rawFrame(firstByte(false, kText), fifty) + rawFrame(firstByte(true, kCont), fifty + "!"),
         {"error 1009"}},
        {"the limit is per message",
         rawFrame(firstByte(true, kText), hundred) + rawFrame(firstByte(true, kBinary), hundred),
         {"message 1 " + hundred, "message 2 " + hundred}},
        {"control frames do not count",
         rawFrame(firstByte(false, kText), hundred) + rawFrame(firstByte(true, kPing), fifty) +
             rawFrame(firstByte(true, kCont), ""),
         {"ping " + fifty, "message 1 " + hundred}},
    };
    for (const auto& [name, bytes, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(decodeAll(Role::server, bytes, 100), expected);
        // Without a limit nothing is too big.
        const auto unlimited = decodeAll(Role::server, bytes);
        // Just the absence of 1009 is checked, since the frame that declares 2^40 bytes cannot
        // complete and gives no message to compare.
        EXPECT_EQ(std::count(unlimited.begin(), unlimited.end(), "error 1009"), 0);
    }
}

TEST(FrameDecoding, closeCodesOnTheWire) {
    // The values stand at the edges of the allowed ranges: 999 and 1000, 2999 and 3000, 4999 and
    // 5000. Between 1000 and 1015, the codes 1004, 1005, 1006 and 1015 are refused because they
    // may not be sent in a frame.
    const std::pair<std::uint16_t, bool> cases[] = {
        {0, false},    {999, false},  {1000, true},  {1001, true},  {1002, true},
        {1003, true},  {1004, false}, {1005, false}, {1006, false}, {1007, true},
        {1008, true},  {1009, true},  {1010, true},  {1011, true},  {1014, true},
        {1015, false}, {1016, false}, {2000, false}, {2999, false}, {3000, true},
        {3999, true},  {4000, true},  {4999, true},  {5000, false}, {65535, false},
    };
    for (const auto& [code, valid] : cases) {
        SCOPED_TRACE(code);
        // The function and the decoder are tested on the same table, so the two cannot drift apart
        // unnoticed.
        EXPECT_EQ(websocket::isValidCloseCode(code), valid);
        // The two code bytes are put together by hand, high byte first, because closePayload would
        // leave them out for code 0 and the frame would become a valid empty close.
        const auto events = decodeAll(
            Role::server, rawFrame(firstByte(true, kClose),
                                   std::string{char(code >> 8), char(code & 0xFF)} + "why"));
        EXPECT_EQ(events.back(), valid ? "close " + std::to_string(code) + " why" : "error 1002");
    }
    // An empty close frame has no code.
    EXPECT_EQ(decodeAll(Role::server, rawFrame(firstByte(true, kClose), "")),
              std::vector<std::string>{"close 0 "});
}

TEST(FrameDecoding, controlFramesBetweenFragmentsComeOutInOrder) {
    // One message in four fragments with a ping and a pong between them. The control frames come
    // out at once, before the message that began ahead of them, and the empty fragment adds
    // nothing but must not end the message either.
    const std::string wire = rawFrame(firstByte(false, kText), "ab", kKey) +
                             rawFrame(firstByte(true, kPing), "p1", kKey) +
                             rawFrame(firstByte(false, kCont), "cd", kKey) +
                             rawFrame(firstByte(true, kPong), "p2", kKey) +
                             rawFrame(firstByte(false, kCont), "", kKey) +
                             rawFrame(firstByte(true, kCont), "ef", kKey) +
                             rawFrame(firstByte(true, kText), "next", kKey);
    EXPECT_EQ(
        decodeAll(Role::client, wire),
        (std::vector<std::string>{"ping p1", "pong p2", "message 1 abcdef", "message 1 next"}));

    // A close between fragments leaves the started message visible.
    Decoder d(Role::server);
    const std::string cut = rawFrame(firstByte(false, kBinary), "part") +
                            rawFrame(firstByte(true, kClose), websocket::closePayload(1001));
    EXPECT_EQ(decodeAll(d, cut), std::vector<std::string>{"close 1001 "});
    // The close does not discard what had come before it, so the caller can still learn the type
    // and the first bytes of the message that was cut off.
    EXPECT_TRUE(d.inMessage());
    EXPECT_EQ(d.partialType(), Opcode::binary);
    EXPECT_EQ(d.partialPayload(), "part");
}

TEST(FrameDecoding, textMessagesMayCarryAnyBytes) {
    // These bytes are not valid UTF-8, and the length 9 is given because the literal contains a
    // zero byte, where the string would otherwise end. The decoder must pass them on unchanged and
    // leave any check of the text to its caller.
    const std::string notUtf8 =
        std::string("\xFF\xFE\xC0\x80\xED\xA0\x80\x00\xF8", 9) + testsupport::randomBytes(5000, 11);
    std::string wire;
    websocket::appendMessage(wire, Opcode::text, notUtf8, 4096, countingKeys());
    EXPECT_EQ(decodeAll(Role::client, wire), std::vector<std::string>{"message 1 " + notUtf8});
}

// A stream of every kind of frame, fragmented, masked when a client sends it.
std::string mixedStream(Role sender) {
    // Both stay empty for a server, which leaves its frames unmasked, whether they are built by
    // appendMessage or by rawFrame.
    std::optional<MaskKey> key;
    websocket::MaskSource keys;
    if (sender == Role::client) {
        key = kKey;
        keys = countingKeys();
    }
    std::string s;
    websocket::appendMessage(s, Opcode::text, "hello", 4096, keys);
    websocket::appendMessage(s, Opcode::binary, testsupport::randomBytes(9000, 5), 4096, keys);
    s += rawFrame(firstByte(true, kPing), "ping!", key);
    websocket::appendMessage(s, Opcode::text, "", 4096, keys);
    // A message of 70300 bytes in two fragments with a pong between them. Their lengths need the
    // 16-bit and the 64-bit form, so the stream holds every header size.
    s += rawFrame(firstByte(false, kText), pattern(300), key);
    s += rawFrame(firstByte(true, kPong), "", key);
    s += rawFrame(firstByte(true, kCont), pattern(70000), key);
    s += rawFrame(firstByte(true, kClose), websocket::closePayload(4000, "done"), key);
    return s;
}

TEST(FrameDecoding, inputCutAnywhereGivesTheSameEvents) {
    for (const Role sender : {Role::client, Role::server}) {
        SCOPED_TRACE(sender == Role::client ? "from a client" : "from a server");
        const std::string wire = mixedStream(sender);
        const auto whole = decodeAll(sender, wire);
        // Four messages, a ping, a pong and the close. The count guards the comparisons below: if
        // the whole stream failed early, the pieces could fail in the same way and still agree.
        ASSERT_EQ(whole.size(), 7u);
        EXPECT_EQ(whole.back(), "close 4000 done");

        Decoder byteByByte(sender);
        // One byte at a time puts a cut at every possible place, also inside lengths and keys.
        EXPECT_EQ(decodeInPieces(byteByByte, wire, [] { return 1; }), whole);

        // The fixed seed gives the same cuts on every run, so a failure can be repeated.
        std::mt19937 gen(42);
        for (int round = 0; round < 20; ++round) {
            Decoder d(sender);
            // The largest piece grows with the round, from 1 byte in round 0 to 1 + 19 * 300 =
            // 5701 in the last. Small pieces split headers, while large ones hold several frames
            // at once.
            std::uniform_int_distribution<std::size_t> size(1, 1 + static_cast<std::size_t>(round) *
                                                                       300);
            EXPECT_EQ(decodeInPieces(d, wire, [&] { return size(gen); }), whole)
                << "round " << round;
        }
    }
}

TEST(FrameDecoding, aRepeatedErrorKeepsItsCode) {
    Decoder d(Role::server, 10);
    // Eleven bytes against a limit of ten. The second call must again say 1009 and not fall back
    // to the general protocol error 1002.
    const std::string big = rawFrame(firstByte(true, kText), std::string(11, 'x'));
    std::string_view in(big);
    EXPECT_EQ(describe(d.next(in)), "error 1009");
    EXPECT_EQ(describe(d.next(in)), "error 1009");
}

} // namespace
