// Our Connection on real TLS over loopback: frames as they leave on the wire,
// a misbehaving server, the handshake deadline, and many writers at once.
#include "loopback.hpp"
#include "support/sample_bytes.hpp"
#include "websocket/handshake.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <tuple>

namespace {

using namespace wstest;
using websocket::Connection;
using websocket::Error;
using websocket::Opcode;
using websocket::Role;

// Plays a scripted server against a client Connection, then, in the last test, sets two
// Connections against each other. The usual path: the fixture opens the client, the raw server
// accepts and upgrades it, a read is left pending, raw frames go out, and the test checks both
// what the read gave and what the client put on the wire. The client works on the fixture's I/O
// threads while the test thread plays the server with blocking calls, so whatever the client must
// do at the same time has to be started before the server call that waits for it.
constexpr std::uint8_t kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                       kPong = 0xA;

// Member order matters: the TLS context is built from the CA file that the certificates name, so
// certs comes first. The I/O threads come last and are therefore destroyed first, while the TLS
// context still exists.
class ConnectionTest : public ::testing::Test {
protected:
    testsupport::DevCerts certs;
    asio::ssl::context clientTls = clientContext(certs.files().ca);
    IoThreads io;

    // Our client, upgraded by the raw server.
    std::shared_ptr<Connection> connectTo(RawServer& raw, Connection::Options options = {}) {
        // The client must be started before the server side runs. Waiting on the result first
        // would leave its handshake without anyone to answer, as upgrade() runs on this same
        // thread.
        auto opened = openClient(io.io(), clientTls, raw.port(), options);
        EXPECT_FALSE(raw.upgrade());
        auto result = waitFor(opened);
        EXPECT_TRUE(result);
        // GoogleTest's ASSERT macros return without a value, so they cannot be used in a function
        // that returns a pointer. A null pointer goes out instead, and callers stop on it with
        // ASSERT_TRUE(conn).
        if (!result)
            return nullptr;
        EXPECT_FALSE(result->error) << result->error.message();
        return result->connection;
    }
};

// The payload sizes of the frames of one message, read off the wire.
struct MessageOnWire {
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> opcodes;
    // A set drops duplicates, so a key used for two frames makes it smaller than the number of
    // frames.
    std::set<websocket::MaskKey> keys;
    bool allMasked = true;
    bool finOnlyOnLast = true;
    // The payloads of the frames joined in the order they arrived, for comparison with what was
    // written.
    std::string payload;
};

// Collects frames up to and including the first with the fin bit. It does not tell control frames
// from data, so use it only where no ping, pong or close can come between; nullopt means a frame
// could not be read before the message ended.
std::optional<MessageOnWire> readMessageFrames(RawServer& raw) {
    MessageOnWire m;
    for (;;) {
        auto frame = raw.readFrame();
        if (!frame)
            return std::nullopt;
        m.sizes.push_back(frame->payload.size());
        m.opcodes.push_back(frame->opcode);
        m.keys.insert(frame->key);
        m.allMasked = m.allMasked && frame->masked;
        m.payload += frame->payload;
        if (frame->fin)
            return m;
    }
}

TEST_F(ConnectionTest, messagesLeaveInMaskedFramesOfAtMost4096Bytes) {
    RawServer raw(certs);
    auto conn = connectTo(raw);
    ASSERT_TRUE(conn);
    // 32818 is 8 * 4096 + 50, so the longest case needs eight full frames and a ninth of 50 bytes.
    std::vector<std::size_t> eightAndFifty(8, 4096);
    eightAndFifty.push_back(50);
    // Each size comes with the frame sizes expected for it. An empty message still takes one frame
    // with nothing in it, 4096 bytes fit exactly one without an empty frame behind, and 4097 spill
    // a single byte into a second.
    const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
        {0, {0}}, {5, {5}}, {4096, {4096}}, {4097, {4096, 1}}, {32818, eightAndFifty},
    };
    for (const auto& [size, expected] : cases) {
        SCOPED_TRACE("message of " + std::to_string(size));
        const std::string payload = testsupport::randomBytes(size, static_cast<unsigned>(size));
        auto written = writeWithin(*conn, Opcode::text, payload);
        ASSERT_TRUE(written);
        EXPECT_FALSE(*written);
        const auto m = readMessageFrames(raw);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->sizes, expected);
        EXPECT_EQ(m->opcodes.front(), kText);
        // Only the first frame names the type of the message; those after it must be
        // continuations. Starting at 1 also makes the loop do nothing for messages of one frame.
        for (std::size_t i = 1; i < m->opcodes.size(); ++i)
            EXPECT_EQ(m->opcodes[i], kCont);
        EXPECT_TRUE(m->allMasked);
        // As many distinct keys as frames means a fresh key for each: the 32818-byte message must
        // show nine.
        EXPECT_EQ(m->keys.size(), expected.size()) << "a key was used twice";
        EXPECT_EQ(m->payload, payload);
    }
}

// The frames go out together with the 101 answer, so the client's handshake may read past the end
// of the HTTP header. Bytes taken in that way have to reach the first reads instead of being lost
// with the handshake's buffer.
TEST_F(ConnectionTest, framesThatArriveWithTheAnswerAreRead) {
    RawServer raw(certs);
    auto opened = openClient(io.io(), clientTls, raw.port());
    ASSERT_FALSE(raw.acceptTls());
    RawServer::Request request;
    ASSERT_FALSE(raw.readRequest(request));
    // By default the client offers no origin, subprotocol or extension, so a server has nothing to
    // select from.
    EXPECT_EQ(request.count(boost::beast::http::field::origin), 0u);
    EXPECT_EQ(request.count(boost::beast::http::field::sec_websocket_protocol), 0u);
    EXPECT_EQ(request.count(boost::beast::http::field::sec_websocket_extensions), 0u);
    EXPECT_EQ(request[boost::beast::http::field::host], "localhost:" + std::to_string(raw.port()));
    // Three frames but two messages: "early" is whole, while "sec" and "ond" are fragments of one
    // binary message.
    ASSERT_FALSE(raw.answer(request, rawFrame(firstByte(true, kText), "early") +
                                         rawFrame(firstByte(false, kBinary), "sec") +
                                         rawFrame(firstByte(true, kCont), "ond")));
    auto result = waitFor(opened);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->error);
    auto& conn = *result->connection;
    // The type in a read result is the opcode's number, 1 for text and 2 for binary.
    for (const auto& [type, text] : {std::pair{1, "early"}, std::pair{2, "second"}}) {
        const auto r = readWithin(conn);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->error);
        EXPECT_EQ(r->type, type);
        EXPECT_EQ(r->payload, text);
    }
}

TEST_F(ConnectionTest, violationsFromTheServerCloseWith1002) {
    // Each entry breaks one rule and is otherwise well formed. The 4 given to firstByte sets a
    // reserved bit, 126 bytes is one more than a control frame may carry, and 1005 is a code that
    // must not appear on the wire.
    const std::pair<const char*, std::string> cases[] = {
        {"masked frame", rawFrame(firstByte(true, kText), "hi", websocket::MaskKey{1, 2, 3, 4})},
        {"reserved bit", rawFrame(firstByte(true, kText, 4), "hi")},
        {"bad opcode", rawFrame(firstByte(true, 0x3), "hi")},
        {"long ping", rawFrame(firstByte(true, kPing), std::string(126, 'p'))},
        {"fragmented ping", rawFrame(firstByte(false, kPing), "p")},
        {"bad close code", rawFrame(firstByte(true, kClose), websocket::closePayload(1005))},
        {"continuation without a start", rawFrame(firstByte(true, kCont), "x")},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // A violation ends the connection, so each case needs a server and a client of its own.
        RawServer raw(certs);
        auto conn = connectTo(raw);
        ASSERT_TRUE(conn);
        auto reading = readLater(*conn);
        ASSERT_FALSE(raw.send(bytes));
        const auto r = waitFor(reading);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->error, Error::protocol_violation);
        // No message was under way when the bad frame came, which the result shows as type -1.
        EXPECT_EQ(r->type, -1);
        const auto close = raw.readFrame();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, kClose);
        EXPECT_TRUE(close->masked);
        // Only the two code bytes are compared, so the close frame is free to carry a reason after
        // them.
        EXPECT_EQ(close->payload.substr(0, 2), websocket::closePayload(1002));
        // Then we end the connection, and nothing more is written or read.
        std::error_code end;
        EXPECT_EQ(raw.readToEnd(end), "");
        const auto later = writeWithin(*conn, Opcode::text, "after");
        ASSERT_TRUE(later);
        // Writes and reads after the failure report what first went wrong, not merely that the
        // connection is gone.
        EXPECT_EQ(*later, Error::protocol_violation);
        const auto again = readWithin(*conn);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->error, Error::protocol_violation);
    }
}

TEST_F(ConnectionTest, aViolationWhileOurPongIsBeingWrittenStillGetsItsClose) {
    RawServer raw(certs);
    auto conn = connectTo(raw);
    ASSERT_TRUE(conn);
    // The pong for the ping is still being written when the read that follows
    // the message meets the bad frame.
    auto second = std::make_shared<std::promise<websocket::ReadResult>>();
    auto secondRead = second->get_future();
    auto first = std::make_shared<std::promise<websocket::ReadResult>>();
    auto firstRead = first->get_future();
    // The second read is started inside the first read's handler, before the test thread hears of
    // the first. That leaves the least time between message and bad frame, so the pong is likely
    // still on its way out when the violation is found.
    conn->asyncRead([c = conn.get(), first, second](websocket::ReadResult r) {
        c->asyncRead([second](websocket::ReadResult r) { second->set_value(std::move(r)); });
        first->set_value(std::move(r));
    });
    // All three frames go in one send, so the bad one can already be there when the second read
    // starts.
    ASSERT_FALSE(raw.send(rawFrame(firstByte(true, kPing), "p") +
                          rawFrame(firstByte(true, kText), "m") +
                          rawFrame(firstByte(true, kText, 4), "bad")));
    const auto r1 = waitFor(firstRead);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->payload, "m");
    const auto r2 = waitFor(secondRead);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->error, Error::protocol_violation);
    // The order on the wire is checked as well: the pong that was begun comes out whole, and the
    // close frame follows it.
    const auto pong = raw.readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, kPong);
    const auto close = raw.readFrame();
    ASSERT_TRUE(close) << "the connection ended without a close frame";
    EXPECT_EQ(close->opcode, kClose);
    EXPECT_EQ(close->payload.substr(0, 2), websocket::closePayload(1002));
}

TEST_F(ConnectionTest, messagesOverOurLimitCloseWith1009) {
    RawServer raw(certs);
    Connection::Options options;
    options.maxMessageSize = 1000;
    auto conn = connectTo(raw, options);
    ASSERT_TRUE(conn);
    auto reading = readLater(*conn);
    // Neither fragment is over 1000 bytes alone; the limit is crossed by their sum, 600 + 600 =
    // 1200. The second fragment is refused, so the result holds just the 600 bytes of the first.
    ASSERT_FALSE(raw.send(rawFrame(firstByte(false, kText), std::string(600, 'a')) +
                          rawFrame(firstByte(true, kCont), std::string(600, 'b'))));
    const auto r = waitFor(reading);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, Error::message_too_big);
    // The failure came inside a message: its type and first bytes are given.
    EXPECT_EQ(r->type, 1);
    EXPECT_EQ(r->payload, std::string(600, 'a'));
    const auto close = raw.readFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, kClose);
    // Here the whole payload is compared, so this close frame must carry the code and no reason.
    EXPECT_EQ(close->payload, websocket::closePayload(1009));
}

TEST_F(ConnectionTest, serverPingsGetPongsWithTheSamePayload) {
    RawServer raw(certs);
    auto conn = connectTo(raw);
    ASSERT_TRUE(conn);
    // This one read stays pending through all the pings below: answering a ping does not complete
    // a read, only the message at the end does.
    auto reading = readLater(*conn);
    // The empty payload and 125 bytes are the two ends of what a control frame may hold, and the
    // 0xFE bytes show that the payload is not treated as UTF-8.
    const std::string payloads[] = {"", "hello", std::string(125, '\xFE')};
    for (const auto& payload : payloads) {
        ASSERT_FALSE(raw.send(rawFrame(firstByte(true, kPing), payload)));
        const auto pong = raw.readFrame();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->opcode, kPong);
        EXPECT_TRUE(pong->fin);
        EXPECT_TRUE(pong->masked);
        EXPECT_EQ(pong->payload, payload);
    }
    // A ping between the fragments of a message is answered too.
    ASSERT_FALSE(raw.send(rawFrame(firstByte(false, kText), "one ") +
                          rawFrame(firstByte(true, kPing), "mid") +
                          rawFrame(firstByte(true, kCont), "message")));
    const auto pong = raw.readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, "mid");
    const auto r = waitFor(reading);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->error);
    EXPECT_EQ(r->payload, "one message");
}

TEST_F(ConnectionTest, aPingFloodLeavesOnePongWaitingAndItAnswersTheLatestPing) {
    // The server pings far faster than it reads: pongs would pile up without
    // end. Far more bytes go each way than the socket buffers hold.
    RawServer raw(certs);
    // Called before the client connects. With so little room on the receiving side, and nobody
    // reading there, the client's pongs soon stall.
    raw.limitReceiveBuffer(4096);
    Connection::Options options;
    options.controlWriteLimit = kPatience; // a stalled pong waits
    auto conn = connectTo(raw, options);
    ASSERT_TRUE(conn);
    auto reading = readLater(*conn);
    constexpr int kPings = 40'000, kBatch = 1000;
    // The ping's number followed by dots up to 125 bytes: 7 becomes "7" and 124 dots. Every frame
    // thus has the largest control payload, and std::stoi can still read the number back because
    // it stops at the first dot.
    auto payloadOf = [](int i) {
        std::string p = std::to_string(i);
        return p + std::string(125 - p.size(), '.');
    };
    // Nothing reads the pongs during this loop. The client has to go on reading while its own
    // writing is stuck, or these sends would block too: 40,000 pings of 127 bytes come to about 5
    // MB.
    for (int i = 0; i < kPings; i += kBatch) {
        std::string batch;
        for (int j = i; j < i + kBatch; ++j)
            batch += rawFrame(firstByte(true, kPing), payloadOf(j));
        ASSERT_FALSE(raw.send(batch));
    }
    ASSERT_FALSE(raw.send(rawFrame(firstByte(true, kText), "after the pings")));
    const auto r = waitFor(reading); // every ping has been taken in
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, "after the pings");
    // A newer ping takes the place of a pong still waiting, so however many pings came, at most
    // one pong is queued.
    EXPECT_LE(conn->queuedPongs(), 1u);

    // Pongs arrive in order, and the last one answers the last ping.
    int pongs = 0, last = -1;
    // Pings may be skipped but not answered twice or out of order, so each number must be greater
    // than the one before. Ping 39,999 must be answered, since no later one could replace its
    // pong.
    while (last != kPings - 1) {
        const auto pong = raw.readFrame();
        ASSERT_TRUE(pong) << "after " << pongs << " pongs, the last for ping " << last;
        ASSERT_EQ(pong->opcode, kPong);
        const int answered = std::stoi(pong->payload);
        ASSERT_GT(answered, last);
        ASSERT_EQ(pong->payload, payloadOf(answered));
        last = answered;
        ++pongs;
    }
    // Fewer pongs than pings proves that some were really replaced; otherwise the flood never made
    // the client stall and the test showed nothing.
    EXPECT_LT(pongs, kPings);
    EXPECT_EQ(conn->queuedPongs(), 0u);
}

TEST_F(ConnectionTest, ourPingsReachTheServer) {
    RawServer raw(certs);
    auto conn = connectTo(raw);
    ASSERT_TRUE(conn);
    // The client starts this ping itself. Like its data frames it has to go out masked, and the
    // payload must arrive unchanged.
    const auto sent = writeControlWithin(*conn, Opcode::ping, "are you there");
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent);
    const auto ping = raw.readFrame();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode, kPing);
    EXPECT_TRUE(ping->masked);
    EXPECT_EQ(ping->payload, "are you there");
}

TEST_F(ConnectionTest, serverCloseIsEchoedAndFailsTheReadWithItsCode) {
    struct Case {
        const char* name;
        std::string before; // frames ahead of the close
        std::string closeBody;
        std::uint16_t code;
        int partialType;
        std::string partial;
    };
    // Code 0 stands for a close frame without a code. The last case closes after a first fragment,
    // so the read must also hand over the type and the bytes that had come, 2 and "half".
    const Case cases[] = {
        {"code and reason", "", websocket::closePayload(4001, "bye"), 4001, -1, ""},
        {"no code", "", "", 0, -1, ""},
        {"inside a message", rawFrame(firstByte(false, kBinary), "half"),
         websocket::closePayload(1001), 1001, 2, "half"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer raw(certs);
        auto conn = connectTo(raw);
        ASSERT_TRUE(conn);
        auto reading = readLater(*conn);
        ASSERT_FALSE(raw.send(c.before + rawFrame(firstByte(true, kClose), c.closeBody)));
        const auto r = waitFor(reading);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->error, Error::closed);
        EXPECT_EQ(r->closeCode, c.code);
        EXPECT_EQ(r->type, c.partialType);
        EXPECT_EQ(r->payload, c.partial);
        const auto echo = raw.readFrame();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->opcode, kClose);
        EXPECT_TRUE(echo->masked);
        // The echo repeats the code but drops the reason: "bye" does not come back. For code 0 the
        // expected payload is empty, because closePayload(0) is.
        EXPECT_EQ(echo->payload, websocket::closePayload(c.code));
        const auto later = writeWithin(*conn, Opcode::text, "after");
        ASSERT_TRUE(later);
        EXPECT_EQ(*later, Error::closed);
        // Both close frames have passed: we end the connection, nothing more is sent.
        std::error_code end;
        EXPECT_EQ(raw.readToEnd(end), "");
        // How the end is reported may vary. Only a timeout counts as failure, since it would mean
        // that the client left the connection open.
        EXPECT_NE(end, std::errc::timed_out);
    }
}

TEST_F(ConnectionTest, ourCloseFrameEndsWritingAndItsEchoEndsTheConnection) {
    RawServer raw(certs);
    auto conn = connectTo(raw);
    ASSERT_TRUE(conn);
    // The read is pending before our close goes out, as it is what receives the server's echo.
    auto reading = readLater(*conn);
    const auto sent =
        writeControlWithin(*conn, Opcode::close, websocket::closePayload(4003, "going"));
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent);
    const auto close = raw.readFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, kClose);
    EXPECT_EQ(close->payload, websocket::closePayload(4003, "going"));
    // No data may follow our close frame.
    const auto later = writeWithin(*conn, Opcode::text, "after");
    ASSERT_TRUE(later);
    // Any error will do here: the point is that the write is refused once our close frame has been
    // sent.
    EXPECT_TRUE(*later);
    ASSERT_FALSE(raw.send(rawFrame(firstByte(true, kClose), websocket::closePayload(4003))));
    const auto r = waitFor(reading);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, Error::closed);
    EXPECT_EQ(r->closeCode, 4003);
    // The echo completes the closing handshake: no second close frame, and the
    // connection ends.
    std::error_code end;
    EXPECT_EQ(raw.readToEnd(end), "");
    EXPECT_NE(end, std::errc::timed_out);
}

TEST_F(ConnectionTest, closeEndsTheConnectionWithoutACloseFrame) {
    RawServer raw(certs);
    auto conn = connectTo(raw);
    ASSERT_TRUE(conn);
    auto reading = readLater(*conn);
    conn->close();
    std::error_code end;
    // An empty string means that no close frame came before the end, unlike in the closing
    // handshake above.
    EXPECT_EQ(raw.readToEnd(end), "");
    EXPECT_NE(end, std::errc::timed_out);
    const auto r = waitFor(reading);
    ASSERT_TRUE(r);
    // The pending read has to complete rather than hang; which error it gets is left open.
    EXPECT_TRUE(r->error);
    const auto later = writeWithin(*conn, Opcode::text, "after");
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, Error::connection_closed);
}

TEST_F(ConnectionTest, handshakeFailsWithTimeoutWhenTheServerNeverAnswers) {
    RawServer raw(certs);
    // The deadline is 300 ms. TLS and the request succeed below, so it is the wait for the HTTP
    // answer that runs out.
    auto opened = openClient(io.io(), clientTls, raw.port(), {}, std::chrono::milliseconds(300));
    ASSERT_FALSE(raw.acceptTls());
    RawServer::Request request;
    ASSERT_FALSE(raw.readRequest(request));
    // No answer; our side gives up at its deadline and drops the connection.
    std::error_code end;
    raw.readToEnd(end);
    EXPECT_NE(end, std::errc::timed_out);
    const auto result = waitFor(opened);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error, Error::timeout);
    // With nothing more exact to say, the reason is simply the error's own message.
    EXPECT_EQ(result->reason, result->error.message());
    EXPECT_FALSE(result->connection);
}

TEST_F(ConnectionTest, handshakeRefusesBadAnswers) {
    // Each entry has an answer and the reason it should give. The accept value in the second is
    // well formed but does not belong to the key the client sent. The third is no HTTP at all, so
    // its exact error is not fixed here.
    const std::tuple<const char*, std::string, const char*> cases[] = {
        {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
         "server answered 403 Forbidden instead of 101"},
        {"wrong accept",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         "Sec-WebSocket-Accept does not match the key"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", ""},
    };
    for (const auto& [name, answer, reason] : cases) {
        SCOPED_TRACE(name);
        RawServer raw(certs);
        auto opened = openClient(io.io(), clientTls, raw.port());
        ASSERT_FALSE(raw.acceptTls());
        RawServer::Request request;
        ASSERT_FALSE(raw.readRequest(request));
        // send() puts these bytes out as they are, where answer() would build a proper reply to
        // the request.
        ASSERT_FALSE(raw.send(answer));
        const auto result = waitFor(opened);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->error);
        EXPECT_FALSE(result->connection);
        if (std::string(name) != "not HTTP") {
            EXPECT_EQ(result->error, Error::handshake_rejected);
            EXPECT_EQ(result->reason, reason);
        } else {
            EXPECT_EQ(result->reason, result->error.message());
        }
    }
}

// ---- many writers, one reader ---------------------------------------------------

constexpr int kWriters = 4;
// Four writers with 200 messages each make 800 in all.
constexpr int kMessagesPerWriter = 200;

std::size_t messageSize(int writer, int seq) {
    // The first four messages of each writer have chosen sizes: one byte, several frames, exactly
    // one full frame and one byte more. The rest are spread over 1 to 40000 by a fixed formula, so
    // both ends can compute them: writer 0, message 4 gives 418916 % 40000 + 1 = 18917. The added
    // 1 rules out empty messages, whose writer could not be told.
    switch (seq) {
    case 0:
        return 1;
    case 1:
        return 40000;
    case 2:
        return 4096;
    case 3:
        return 4097;
    default:
        return 1 +
               (static_cast<std::size_t>(writer) * 7919 + static_cast<std::size_t>(seq) * 104729) %
                   40000;
    }
}

// The first byte names the writer; the rest depends on writer and sequence number.
std::string messageContent(int writer, int seq) {
    const std::size_t size = messageSize(writer, seq);
    std::string s =
        std::string(1, static_cast<char>('0' + writer)) + " " + std::to_string(seq) + ":";
    // Enough random bytes for any prefix length are added, then the whole is cut to size. A
    // one-byte message therefore keeps just the writer's digit. The number passed with the size
    // differs for each message, as sequence numbers stay under 1000.
    s += testsupport::randomBytes(size, static_cast<unsigned>(writer * 1000 + seq));
    s.resize(size);
    return s;
}

TEST_F(ConnectionTest, concurrentWritersNeverInterleaveMessages) {
    IoThreads serverIo(2);
    Listener listener(serverIo.io(), certs, {Role::server});
    // Accepting starts before the client connects, and both results are awaited only after both
    // sides are running.
    auto accepted = listener.acceptOne();
    Connection::Options clientOptions;
    auto opened = openClient(io.io(), clientTls, listener.port(), clientOptions);
    auto server = waitFor(accepted);
    auto client = waitFor(opened);
    ASSERT_TRUE(server && client);
    ASSERT_FALSE(server->error) << server->error.message();
    ASSERT_FALSE(client->error) << client->error.message();

    // The server echoes every message and pings now and then, so pongs from
    // the client's read side mix with the writers' messages.
    auto echoed = std::make_shared<std::atomic<int>>(0);
    // The handler passes itself to the next read, so it needs a way to find itself. It holds only
    // weak pointers to itself and to the connection: owning either could form a cycle that keeps
    // them alive for good. The local variable loop owns the handler during the test.
    auto loop = std::make_shared<Connection::ReadHandler>();
    *loop = [conn = std::weak_ptr(server->connection), echoed,
             self = std::weak_ptr(loop)](const websocket::ReadResult& r) {
        auto echo = conn.lock();
        auto next = self.lock();
        if (r.error || !echo || !next)
            return;
        // Counted before the echo is written, so once the client has read all 800 echoes the
        // counter has reached 800 too.
        const int n = ++*echoed;
        // The next read starts without waiting for this write, so echoes can queue up; they must
        // leave in the order they were queued.
        echo->asyncWrite(static_cast<Opcode>(r.type), r.payload, {});
        // One ping for every 16 messages, 50 over the whole run.
        if (n % 16 == 0)
            echo->asyncWriteControl(Opcode::ping, "p" + std::to_string(n), {});
        echo->asyncRead(*next);
    };
    server->connection->asyncRead(*loop);

    auto& conn = *client->connection;
    std::vector<std::thread> writers;
    std::atomic<int> writeFailures{0};
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&conn, &writeFailures, w] {
            // write() gives its error back directly, so each thread sends its messages one after
            // another. That fixes the order within a writer, while the order between writers is
            // open.
            for (int seq = 0; seq < kMessagesPerWriter; ++seq) {
                const Opcode type = seq % 10 == 9 ? Opcode::binary : Opcode::text;
                if (conn.write(type, messageContent(w, seq)))
                    ++writeFailures;
            }
        });

    std::map<int, int> next; // writer -> next sequence number expected
    int received = 0;
    for (; received < kWriters * kMessagesPerWriter; ++received) {
        // Reading goes on while the writers are still at work, so the echoes are drained and do
        // not hold up the messages going the other way.
        const auto r = readWithin(conn);
        ASSERT_TRUE(r) << "message " << received << " did not come";
        ASSERT_FALSE(r->error) << r->error.message();
        ASSERT_FALSE(r->payload.empty());
        const int w = r->payload[0] - '0';
        ASSERT_TRUE(w >= 0 && w < kWriters);
        // A writer not seen before starts at 0, as the map creates the entry with that value.
        const int seq = next[w]++;
        ASSERT_LT(seq, kMessagesPerWriter);
        EXPECT_EQ(r->type, seq % 10 == 9 ? 2 : 1);
        // The content is rebuilt from writer and number and compared in full, so a lost, repeated
        // or reordered message fails here, and so does a frame of another writer mixed in.
        ASSERT_EQ(r->payload, messageContent(w, seq)) << "writer " << w << " message " << seq;
    }
    for (auto& t : writers)
        t.join();
    // Read after the joins, when no writer can add to it any more.
    EXPECT_EQ(writeFailures, 0);
    EXPECT_EQ(*echoed, kWriters * kMessagesPerWriter);
    // The server's loop still has a read pending; closing ends it with an error, and the handler
    // then stops asking for more.
    client->connection->close();
    server->connection->close();
}

} // namespace
