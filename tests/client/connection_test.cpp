// The Client against scripted TLS WebSocket servers on loopback: the opening
// handshake, frames as they appear on the wire, pings, close frames, refusals
// and the time limit.
#include "client_fixture.hpp"
#include "support/sample_bytes.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <thread>

namespace clienttest {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

class ClientTest : public ::testing::Test {
protected:
    // Runs before each test body, so proxy variables set on the machine do not decide how a client
    // reaches the loopback server.
    void SetUp() override { env.clearProxies(); }

    // Connects the client to a raw server that answers the upgrade by hand; gives
    // the server's end of the stream, or null when the connection failed.
    std::shared_ptr<websocket::TlsStream> connectRaw(WsServer& server, app::Client& client) {
        // InitWebSocket blocks until the upgrade is answered, and this thread is the one that
        // answers it, so the call needs a thread of its own. The references it captures stay valid
        // on every way out, because the future from std::async waits for the call in its
        // destructor, also on the early return below.
        auto pending = std::async(std::launch::async, [&] { return client.InitWebSocket(); });
        auto stream = server.nextRaw();
        if (!stream)
            return nullptr;
        upgradeAnswer(*stream);
        auto failure = pending.get();
        EXPECT_FALSE(failure) << failure.message();
        return failure ? nullptr : stream;
    }
    // Declared before trust, which reads the CA path from it: members are built in this order, and
    // torn down in reverse.
    DevCerts certs;
    testsupport::TrustCa trust{certs.files().ca};
    testsupport::ScopedEnv env;
};

TEST_F(ClientTest, exchangesTextAndBinaryMessages) {
    WsServer server(certs);
    auto client = app::NewClient(app::endpointUrl(server.endpoint()));
    EXPECT_EQ(client->url().text(), "wss://" + server.endpoint() + "/ws");
    ASSERT_FALSE(client->connected());
    auto failure = client->InitWebSocket();
    ASSERT_FALSE(failure) << failure.message();
    ASSERT_TRUE(client->connected());
    auto conn = server.nextConnection();
    ASSERT_TRUE(conn);

    ASSERT_FALSE(client->WriteMessage("createShortID"));
    auto got = conn->read();
    ASSERT_FALSE(got.error);
    EXPECT_EQ(got.type, 1);
    EXPECT_EQ(got.payload, "createShortID");

    // The length is given because the first byte is zero and would end a C string at once: 3 raw
    // bytes, a space and the 7 letters of Created make 11. The space also ends the hex escape;
    // without it the C, a hex digit, would be read as part of it.
    const std::string binary("\x00\xff\xfe Created", 11);
    // Both messages go out before the first read, so the reads below also check that the client
    // keeps their order and boundaries, and gives 1 for text and 2 for binary.
    ASSERT_FALSE(conn->write(websocket::Opcode::text, "Created a-b-c"));
    ASSERT_FALSE(conn->write(websocket::Opcode::binary, binary));
    auto first = client->ReadMessage();
    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.type, 1);
    EXPECT_EQ(first.payload, "Created a-b-c");
    auto second = client->ReadMessage();
    ASSERT_FALSE(second.error);
    EXPECT_EQ(second.type, 2);
    EXPECT_EQ(second.payload, binary);
}

TEST_F(ClientTest, sendsTheExactUpgradeRequest) {
    WsServer server(certs, WsServer::Mode::raw);
    auto client = app::NewClient(app::endpointUrl(server.endpoint()));
    // The handshake waits in the background while this thread reads the request as the server. It
    // can succeed only once the response is written at the end, so pending.get() must come after
    // that write.
    auto pending = std::async(std::launch::async, [&] { return client->InitWebSocket(); });
    auto stream = server.nextRaw();
    ASSERT_TRUE(stream);
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    http::read(*stream, buffer, request);
    EXPECT_EQ(request.method(), http::verb::get);
    EXPECT_EQ(request.target(), "/ws");
    EXPECT_EQ(request[http::field::host], server.endpoint());
    EXPECT_EQ(request[http::field::upgrade], "websocket");
    EXPECT_EQ(request[http::field::connection], "Upgrade");
    EXPECT_EQ(request[http::field::sec_websocket_version], "13");
    // The key is 16 bytes in base64, which is 24 characters with padding.
    EXPECT_EQ(request[http::field::sec_websocket_key].size(), 24u);
    std::vector<std::string> names;
    for (const auto& field : request)
        names.emplace_back(field.name_string());
    // The five fields are those checked above: Host, Upgrade, Connection, version and key. Every
    // field is counted, so a repeated one would fail here too.
    EXPECT_EQ(names.size(), 5u) << "no Origin, subprotocol, extension or other header";
    // The response is made from the request's header because its accept value is computed from the
    // key the client sent.
    http::write(*stream, websocket::makeUpgradeResponse(request.base()));
    EXPECT_FALSE(pending.get());
}

TEST_F(ClientTest, cutsMessagesIntoMaskedFramesOfAtMost4096Bytes) {
    WsServer server(certs, WsServer::Mode::raw);
    auto client = app::NewClient(app::endpointUrl(server.endpoint()));
    auto stream = connectRaw(server, *client);
    ASSERT_TRUE(stream);

    // The sizes sit on the edges of the 4096-byte cut. An empty message is still one frame, 4096
    // fills one exactly without an empty frame after it, 4097 leaves 1 byte over, and 32818 is 8 *
    // 4096 + 50.
    const struct {
        std::size_t size;
        std::vector<std::size_t> frames;
    } cases[] = {
        {0, {0}},
        {13, {13}},
        {4096, {4096}},
        {4097, {4096, 1}},
        {32818, {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 50}},
    };
    for (const auto& c : cases) {
        const std::string message = testsupport::randomBytes(c.size, static_cast<unsigned>(c.size));
        // Written and read on the same thread: the whole message is on its way before the first
        // frame is taken. A much larger case would need the write on another thread.
        ASSERT_FALSE(client->WriteMessage(message));
        std::string joined;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            auto frame = testsupport::readRawFrame(*stream);
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->payload.size(), c.frames[i]) << "message " << c.size;
            // For 4097 bytes the first frame has opcode 1 without fin and the second opcode 0 with
            // fin. A message of a single frame is first and last at once, so it has opcode 1 and
            // fin together.
            EXPECT_EQ(frame->opcode, i == 0 ? 1 : 0) << "text first, then continuation";
            EXPECT_EQ(frame->fin, i + 1 == c.frames.size());
            EXPECT_TRUE(frame->masked);
            joined += frame->payload;
        }
        EXPECT_EQ(joined, message);
    }
}

TEST_F(ClientTest, answersPingsAndEchoesCloseThenFailsReadsAndWrites) {
    WsServer server(certs, WsServer::Mode::raw);
    auto client = app::NewClient(app::endpointUrl(server.endpoint()));
    auto stream = connectRaw(server, *client);
    ASSERT_TRUE(stream);

    // One ReadMessage call spans the whole exchange. The ping is answered while it waits and does
    // not end it; the close frame does, and its outcome is collected after the echo.
    auto reader = std::async(std::launch::async, [&] { return client->ReadMessage(); });
    std::string out;
    websocket::appendFrame(out, websocket::Opcode::ping, true, "are you there");
    asio::write(*stream, asio::buffer(out));
    auto pong = testsupport::readRawFrame(*stream);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, "are you there");
    EXPECT_TRUE(pong->masked);

    out.clear();
    websocket::appendFrame(out, websocket::Opcode::close, true,
                           websocket::closePayload(4001, "bye"));
    asio::write(*stream, asio::buffer(out));
    auto echo = testsupport::readRawFrame(*stream);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->opcode, 0x8);
    // The echo carries the code 4001 alone, and the reason "bye" is not sent back.
    EXPECT_EQ(echo->payload, websocket::closePayload(4001));

    auto read = reader.get();
    EXPECT_EQ(read.error, websocket::Error::closed);
    // The type is -1 because no message had begun. A failure after a message's first frame gives
    // that message's type instead, as readFailureInsideAMessageReportsTheBytesSoFar shows.
    EXPECT_EQ(read.type, -1);
    EXPECT_TRUE(client->WriteMessage("closeId x"));
    EXPECT_TRUE(client->WriteMessage("closeId x")) << "every later write fails too";
}

TEST_F(ClientTest, closesWithoutACloseFrame) {
    WsServer server(certs, WsServer::Mode::raw);
    auto client = app::NewClient(app::endpointUrl(server.endpoint()));
    auto stream = connectRaw(server, *client);
    ASSERT_TRUE(stream);

    // The read may start before or after Close runs, since nothing orders the two threads. Both
    // orders must end in an error, so the test does not depend on which comes first.
    auto reader = std::async(std::launch::async, [&] { return client->ReadMessage(); });
    client->Close();
    EXPECT_TRUE(reader.get().error) << "a read blocked during Close fails";
    EXPECT_FALSE(testsupport::readRawFrame(*stream)) << "the connection ends with no frame";
}

TEST_F(ClientTest, closedForGoodRefusesToReconnect) {
    WsServer server(certs);
    auto client = app::NewClient(app::endpointUrl(server.endpoint()));
    ASSERT_FALSE(client->InitWebSocket());
    // Takes the first connection off the server, so that the last check can only find a new one.
    ASSERT_TRUE(server.nextConnection());
    EXPECT_FALSE(client->closed());
    client->Close();
    EXPECT_TRUE(client->closed());
    EXPECT_TRUE(client->ReadMessage().error);
    EXPECT_TRUE(client->InitWebSocket()) << "no new connection after Close";
    // That nothing arrives can only be shown for a limited time, so the test waits 300 ms here
    // when it passes.
    EXPECT_FALSE(server.nextConnection(std::chrono::milliseconds(300)));
}

TEST_F(ClientTest, anEndlessMessageEndsTheConnectionWith1009) {
    WsServer server(certs, WsServer::Mode::raw);
    auto client = app::NewClient(app::endpointUrl(server.endpoint()));
    auto stream = connectRaw(server, *client);
    ASSERT_TRUE(stream);

    // Exactly the limit is still a message; one byte more, spread over frames so
    // that no single frame header gives it away, is not.
    const std::string limit(app::kMaxIncomingMessage - 7, 'x');
    std::string out;
    // "Joined " is 7 bytes, which brings the payload to exactly kMaxIncomingMessage.
    websocket::appendFrame(out, websocket::Opcode::text, true, "Joined " + limit);
    asio::write(*stream, asio::buffer(out));
    auto read = client->ReadMessage();
    ASSERT_FALSE(read.error) << read.error.message();
    EXPECT_EQ(read.payload.size(), app::kMaxIncomingMessage);

    // Reads on its own thread so that the client takes bytes in while this thread is still writing
    // the oversized message.
    auto reader = std::async(std::launch::async, [&] { return client->ReadMessage(); });
    out.clear();
    const std::string piece(64 * 1024, 'y');
    websocket::appendFrame(out, websocket::Opcode::text, false, piece);
    // At each test, sent is the number of payload bytes appended so far, and another piece is
    // added while that is not yet over the limit. The total therefore ends 1 to 65536 bytes above
    // it. With a limit of 131072, for example, two pieces would only reach it and a third would be
    // added. No frame sets fin, so the message never ends by itself.
    for (std::size_t sent = piece.size(); sent <= app::kMaxIncomingMessage; sent += piece.size())
        websocket::appendFrame(out, websocket::Opcode::continuation, false, piece);
    boost::system::error_code ignored;
    // The client may drop the connection before it has taken all of this, so a failed write is
    // expected and not checked.
    asio::write(*stream, asio::buffer(out), ignored);
    auto close = testsupport::readRawFrame(*stream);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 0x8);
    // The first two bytes of a close payload are the code in network order, 03 F1 for 1009.
    // Comparing just those leaves the client free to add a reason.
    EXPECT_EQ(close->payload.substr(0, 2), websocket::closePayload(1009));
    EXPECT_EQ(reader.get().error, websocket::Error::message_too_big);
}

TEST_F(ClientTest, readFailureInsideAMessageReportsTheBytesSoFar) {
    WsServer server(certs, WsServer::Mode::raw);
    auto client = app::NewClient(app::endpointUrl(server.endpoint()));
    auto stream = connectRaw(server, *client);
    ASSERT_TRUE(stream);

    std::string out;
    // Sent without fin, so the client holds a started message and waits for the rest.
    websocket::appendFrame(out, websocket::Opcode::binary, false, "Metadata part");
    asio::write(*stream, asio::buffer(out));
    auto reader = std::async(std::launch::async, [&] { return client->ReadMessage(); });
    // Gives the client time to take the first frame, so that the failure falls inside the message
    // and not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    boost::system::error_code ignored;
    // Closes the TCP socket beneath TLS, so the client gets neither a close frame nor a TLS
    // shutdown.
    stream->lowest_layer().close(ignored);
    auto read = reader.get();
    EXPECT_TRUE(read.error);
    // The type comes from the first frame, so a caller can get a type and part of a payload
    // together with an error. It has to check the error before using either.
    EXPECT_EQ(read.type, 2);
    EXPECT_EQ(read.payload, "Metadata part");
}

TEST_F(ClientTest, protocolViolationClosesWith1002) {
    WsServer server(certs, WsServer::Mode::raw);
    auto client = app::NewClient(app::endpointUrl(server.endpoint()));
    auto stream = connectRaw(server, *client);
    ASSERT_TRUE(stream);

    auto reader = std::async(std::launch::async, [&] { return client->ReadMessage(); });
    const websocket::MaskKey key{1, 2, 3, 4};
    std::string out;
    // Passing a key makes appendFrame mask the frame. Servers must not mask, and the frame is
    // otherwise a complete text message, so the masking alone is what the client objects to.
    websocket::appendFrame(out, websocket::Opcode::text, true, "masked by a server", &key);
    asio::write(*stream, asio::buffer(out));
    auto close = testsupport::readRawFrame(*stream);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 0x8);
    EXPECT_EQ(close->payload.substr(0, 2), websocket::closePayload(1002));
    EXPECT_EQ(reader.get().error, websocket::Error::protocol_violation);
}

TEST_F(ClientTest, refusedUpgradeSaysWhatTheServerAnswered) {
    WsServer server(certs, WsServer::Mode::raw);
    auto client = app::NewClient(app::endpointUrl(server.endpoint()));
    auto pending = std::async(std::launch::async, [&] { return client->InitWebSocket(); });
    auto stream = server.nextRaw();
    ASSERT_TRUE(stream);
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    http::read(*stream, buffer, request);
    // Content-Length: 0 makes this a complete answer, so the client has no body to wait for. The
    // status and reason, 404 Not Found, must both reappear in the failure's message.
    const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    asio::write(*stream, asio::buffer(answer));
    auto failure = pending.get();
    EXPECT_EQ(failure.code, websocket::Error::handshake_rejected);
    EXPECT_EQ(failure.message(),
              "WebSocket handshake: server answered 404 Not Found instead of 101");
    EXPECT_FALSE(client->connected());
}

TEST_F(ClientTest, handshakeWithNoAnswerTimesOut) {
    WsServer server(certs, WsServer::Mode::raw); // takes TLS, never answers the upgrade
    auto client = app::NewClient(app::endpointUrl(server.endpoint()));
    // Must be set before InitWebSocket. It is short so that the test does not wait out the
    // client's usual limit.
    client->setHandshakeLimit(std::chrono::milliseconds(700));
    auto failure = client->InitWebSocket();
    EXPECT_EQ(failure.code, websocket::Error::timeout) << failure.message();
    EXPECT_FALSE(client->connected());
}

TEST_F(ClientTest, tlsWithNoAnswerTimesOut) {
    // A listener that never accepts: the kernel completes TCP, nobody speaks TLS.
    asio::io_context io;
    // The constructor binds and listens, and port 0 lets the kernel choose a free port, read back
    // below. The acceptor has to outlive InitWebSocket: once it is closed, the connection would be
    // refused instead of timing out.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto client = app::NewClient(
        app::endpointUrl("localhost:" + std::to_string(silent.local_endpoint().port())));
    client->setHandshakeLimit(std::chrono::milliseconds(700));
    auto failure = client->InitWebSocket();
    EXPECT_EQ(failure.code, websocket::Error::timeout) << failure.message();
}

TEST_F(ClientTest, refusedConnectionSaysWhatFailed) {
    asio::io_context io;
    unsigned short port;
    {
        // The kernel hands out a free port, and the end of this block closes the listener. The
        // number is kept, and connecting to it is then refused at once.
        asio::ip::tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = gone.local_endpoint().port();
    }
    auto client = app::NewClient(app::endpointUrl("127.0.0.1:" + std::to_string(port)));
    auto failure = client->InitWebSocket();
    ASSERT_TRUE(failure);
    // The message has to name the step that failed, since the error code alone would not tell
    // connecting from TLS or the upgrade.
    EXPECT_NE(failure.message().find("connect"), std::string::npos) << failure.message();
    EXPECT_FALSE(client->connected());
}

TEST_F(ClientTest, refusesCertificatesItMustNotTrust) {
    devca::Request otherHost;
    otherHost.dnsNames = {"relay.example.org"};
    otherHost.ipAddresses = {};
    DevCerts wrongName(otherHost);
    DevCerts strangers;

    // Each case breaks one check and leaves the other in order. In the first the CA is trusted but
    // the certificate names another host; in the second the certificate is made like the fixture's
    // own, but by a CA that is not the trusted one.
    const struct {
        const char* name;
        const DevCerts& serverCerts;
        const DevCerts& trusted;
    } cases[] = {
        {"certificate for another host", wrongName, wrongName},
        {"certificate from an untrusted CA", strangers, certs},
    };
    for (const auto& c : cases) {
        // Made before the client connects and dropped at the end of each turn, so one case's CA
        // does not carry over into the next.
        testsupport::TrustCa trustThis(c.trusted.files().ca);
        WsServer server(c.serverCerts);
        auto client = app::NewClient(app::endpointUrl(server.endpoint()));
        auto failure = client->InitWebSocket();
        ASSERT_TRUE(failure) << c.name;
        EXPECT_NE(failure.message().find("certificate"), std::string::npos)
            << c.name << ": " << failure.message();
        EXPECT_FALSE(client->connected());
    }
}

TEST_F(ClientTest, acceptsAnAddressInTheCertificate) {
    WsServer server(certs);
    // Connects by address and not by server.endpoint(), so the certificate has to match through
    // its IP entry.
    auto client = app::NewClient(app::endpointUrl("127.0.0.1:" + std::to_string(server.port())));
    auto failure = client->InitWebSocket();
    EXPECT_FALSE(failure) << failure.message();
}

// Whether the relay speaks an extension is told by each connection's own 101
// answer; one client reconnects through the cases, so nothing carries over.
TEST_F(ClientTest, knowsWhichExtensionsTheCurrentConnectionsRelayAnnounced) {
    WsServer server(certs, WsServer::Mode::raw);
    auto client = app::NewClient(app::endpointUrl(server.endpoint()));
    // The rows fix how the header is read. Its name matches in either case, its values only as
    // written. Values are split at commas and trimmed, so " x/2 ,e2e/1 " holds e2e/1, while "e2e/1
    // resume/1" is a single unknown value. Whole values are compared, so e2e/10 does not pass for
    // e2e/1. Rows that give no name use the default.
    const struct {
        std::vector<std::string> values; // one Ferrovane-Extensions header each
        bool endToEnd, resume;
        const char* name = "Ferrovane-Extensions";
    } cases[] = {
        {{"e2e/1"}, true, false},
        {{}, false, false},
        {{"e2e/1, resume/1"}, true, true},
        {{"resume/1"}, false, true},
        {{"resume/1,e2e/1"}, true, true},
        {{" x/2 ,e2e/1 "}, true, false},
        {{"x/2", "e2e/1"}, true, false}, // two headers count as one list
        {{"e2e/1", "resume/1"}, true, true},
        {{"e2e/1, resume/1"}, true, true, "ferrovane-extensions"}, // as HAProxy passes it on
        {{"e2e/1, resume/1"}, false, false, "Ferrovane-Extension"},
        {{"E2E/1, Resume/1"}, false, false},
        {{"e2e/10, resume/2"}, false, false},
        {{"e2e/1x, e2e, resume"}, false, false},
        {{"e2e/1 resume/1"}, false, false},
        {{""}, false, false},
    };
    // The order of the rows matters: the second announces nothing right after one that announced
    // e2e/1, so a flag left over from the earlier connection would show.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values.empty() ? "<none>" : c.values.front() + " in " + c.name);
        auto pending = std::async(std::launch::async, [&] { return client->InitWebSocket(); });
        auto stream = server.nextRaw();
        ASSERT_TRUE(stream);
        boost::beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        http::read(*stream, buffer, request);
        auto response = websocket::makeUpgradeResponse(request.base());
        // insert adds a field even when one of that name exists, where set would replace it. The
        // rows with two values need both headers on the wire.
        for (const auto& value : c.values)
            response.insert(c.name, value);
        http::write(*stream, response);
        // The flags may be read only after this: it waits for the handshake, which ran on another
        // thread.
        ASSERT_FALSE(pending.get());
        EXPECT_EQ(client->announcesEndToEnd(), c.endToEnd);
        EXPECT_EQ(client->announcesResume(), c.resume);
    }
}

TEST_F(ClientTest, reconnectionReplacesTheConnectionWhole) {
    WsServer server(certs);
    auto client = app::NewClient(app::endpointUrl(server.endpoint()));
    ASSERT_FALSE(client->InitWebSocket());
    auto first = server.nextConnection();
    ASSERT_TRUE(first);
    // Called while the first connection is still open and without Close, which would forbid any
    // new connection.
    ASSERT_FALSE(client->InitWebSocket());
    auto second = server.nextConnection();
    ASSERT_TRUE(second);

    ASSERT_FALSE(client->WriteMessage("joinID a-b-c"));
    auto onSecond = second->read();
    ASSERT_FALSE(onSecond.error);
    EXPECT_EQ(onSecond.payload, "joinID a-b-c");
    EXPECT_TRUE(first->read().error) << "the old connection is gone, not written to";
}

TEST_F(ClientTest, writersOnSeveralThreadsNeverInterleave) {
    WsServer server(certs);
    auto client = app::NewClient(app::endpointUrl(server.endpoint()));
    ASSERT_FALSE(client->InitWebSocket());
    auto conn = server.nextConnection();
    ASSERT_TRUE(conn);

    constexpr int kThreads = 3, kEach = 60;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Sizes run from 1 to 20000 and can be worked out again from i and t alone. For t
                // = 2 and i = 1 it is 1 + 7921 = 7922, which takes two frames, so another writer
                // would have a chance to cut in between them. The minimum of 1 keeps
                // payload.back() valid below.
                const std::size_t size = 1 + static_cast<std::size_t>((i * 7919 + t) % 20000);
                const std::string m(size, static_cast<char>('a' + t));
                EXPECT_FALSE(client->WriteMessage(m));
            }
        });
    for (auto& w : writers)
        w.join();
    // The next message number expected from each writer. Messages of different threads may arrive
    // in any order, but those of one thread must keep theirs.
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
        auto got = conn->read();
        ASSERT_FALSE(got.error);
        const char fill = got.payload.back();
        // The fill letter tells the writer: 'c' gives 2. The range check that follows must come
        // before t is used as an index.
        const int t = fill - 'a';
        ASSERT_TRUE(t >= 0 && t < kThreads);
        const std::size_t size = 1 + static_cast<std::size_t>((next[t] * 7919 + t) % 20000);
        ASSERT_EQ(got.payload.size(), size);
        // Finds a byte of another writer inside the message. The size check alone would miss
        // frames of equal length that were swapped between two messages.
        EXPECT_EQ(got.payload.find_first_not_of(fill), std::string::npos);
        ++next[t];
    }
}

} // namespace
} // namespace clienttest
