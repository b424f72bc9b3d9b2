// Our Connection against independent WebSocket implementations from Debian
// (node's ws and python3-websockets), over TLS on loopback, with us as the
// client and as the server. The peers are small echo scripts in peers/.
#include "loopback.hpp"
#include "support/child_process.hpp"
#include "support/sample_bytes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace wstest;
using testsupport::ChildProcess;
using websocket::Connection;
using websocket::Error;
using websocket::Opcode;
using websocket::Role;

enum class Peer { node, python };

// One parameter of the suite: the implementation at the other end and the role we play. The peer
// script takes the opposite role.
struct Setup {
    Peer peer;
    Role us;
};

// Builds names such as "node_weAreClient". They become part of the test names, where googletest
// allows only letters, digits and underscores, and they must differ for each Setup.
std::string describe(const Setup& s) {
    return std::string(s.peer == Peer::node ? "node" : "python") +
           (s.us == Role::client ? "_weAreClient" : "_weAreServer");
}

std::string setupName(const ::testing::TestParamInfo<Setup>& info) {
    return describe(info.param);
}

// googletest finds this function through the type of its argument and prints the readable name
// instead of the raw bytes of the struct.
void PrintTo(const Setup& s, std::ostream* os) {
    *os << describe(s);
}

// ASCII, so that python's text messages (which must be UTF-8) take it.
std::string asciiText(std::size_t size, char first) {
    // The letters repeat after 26: with first 'a', index 25 is 'z' and index 26 is 'a' again. A
    // first letter of 'a' or 'A' keeps the whole text within ASCII.
    std::string s(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(first + static_cast<char>(i % 26));
    return s;
}

// googletest builds a new fixture for each test, so every test has its own peer process and its
// own connection, already open when the test body starts.
class Interop : public ::testing::TestWithParam<Setup> {
protected:
    // Members are destroyed in reverse order. The connection, the peer and the listener go first,
    // then the I/O threads are joined, and only then do the TLS context and the certificates go.
    testsupport::DevCerts certs;
    asio::ssl::context clientTls = clientContext(certs.files().ca);
    IoThreads io;
    std::optional<Listener> listener;
    std::unique_ptr<ChildProcess> peer;
    std::shared_ptr<Connection> conn;

    bool isNode() const { return GetParam().peer == Peer::node; }

    void SetUp() override {
        const std::string dir = FERROVANE_WS_PEERS_DIR;
        const auto& files = certs.files();
        std::vector<std::string> argv;
        ChildProcess::Options options;
        // SetUp and the tests wait for lines that the peer prints, such as "ready " and "closed ",
        // so its output has to be piped to us.
        options.pipeOutput = true;
        // The two peers learn of the test CA in different ways: node through its environment,
        // python through an additional argument, given further down and only when it is the
        // client.
        if (isNode()) {
            argv = {"/usr/bin/node", dir + "/ws_peer.js"};
            options.environment = {"NODE_PATH=/usr/share/nodejs",
                                   "NODE_EXTRA_CA_CERTS=" + files.ca.string()};
        } else {
            argv = {"/usr/bin/python3", dir + "/ws_peer.py"};
        }

        // As the client we need the peer's port, so the peer starts first and prints it: "ready
        // 40123" leaves "40123" after the prefix is cut off.
        if (GetParam().us == Role::client) {
            argv.insert(argv.end(), {"server", files.cert.string(), files.key.string()});
            peer = std::make_unique<ChildProcess>(argv, options);
            const auto ready = peer->waitForPrefix("ready ", kPatience);
            ASSERT_TRUE(ready) << "the peer did not start";
            const auto port = ready->substr(std::string("ready ").size());
            auto opened =
                openClient(io.io(), clientTls, static_cast<unsigned short>(std::stoi(port)));
            auto result = waitFor(opened);
            ASSERT_TRUE(result);
            ASSERT_FALSE(result->error) << result->error.message();
            conn = result->connection;
        } else {
            // As the server the order is reversed: the listener must exist before the peer starts,
            // because its port is one of the peer's arguments.
            listener.emplace(io.io(), certs, Connection::Options{Role::server});
            auto accepted = listener->acceptOne();
            argv.insert(argv.end(), {"client", std::to_string(listener->port())});
            if (!isNode())
                argv.push_back(files.ca.string());
            peer = std::make_unique<ChildProcess>(argv, options);
            auto result = waitFor(accepted);
            ASSERT_TRUE(result) << "the peer did not connect";
            ASSERT_FALSE(result->error) << result->error.message();
            conn = result->connection;
        }
    }

    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, and then there may be no
        // connection to close.
        if (conn)
            conn->close();
    }

    // Waits for the write to complete before it reads. An ASSERT here leaves only this helper, not
    // the calling test, which goes on with its next line.
    void expectEcho(Opcode type, const std::string& payload) {
        const auto written = writeWithin(*conn, type, payload);
        ASSERT_TRUE(written);
        ASSERT_FALSE(*written) << written->message();
        expectMessage(static_cast<int>(type), payload);
    }

    // Payloads are compared inside EXPECT_TRUE so that a mismatch does not print up to 100000
    // bytes; the separate size check still shows a message that was cut short.
    void expectMessage(int type, const std::string& payload) {
        const auto r = readWithin(*conn);
        ASSERT_TRUE(r) << "no message came";
        ASSERT_FALSE(r->error) << r->error.message();
        EXPECT_EQ(r->type, type);
        EXPECT_EQ(r->payload.size(), payload.size());
        EXPECT_TRUE(r->payload == payload) << "the message came back changed";
    }
};

TEST_P(Interop, messagesGoBothWaysUnchanged) {
    // The sizes cross the limits of the frame's length field: up to 125 it fits in the first
    // length byte, from 126 it takes two more bytes, and 100000 is beyond 65535 and takes eight.
    for (const std::size_t size : {0u, 5u, 125u, 126u, 4096u, 4097u, 32818u, 100000u})
        expectEcho(Opcode::text, asciiText(size, 'a'));
    expectEcho(Opcode::binary, testsupport::randomBytes(32818, 9));
    // These bytes are not valid UTF-8, so only node's peer gets them as text. The explicit length
    // 4 keeps the zero byte, at which a plain C string would end.
    if (isNode())
        expectEcho(Opcode::text,
                   std::string("\xFF\xFE\x00\xC3", 4) + testsupport::randomBytes(20000, 10));

    // Many at once: the peer takes them in order and so do we.
    for (int i = 0; i < 20; ++i)
        conn->asyncWrite(Opcode::text, asciiText(static_cast<std::size_t>(i) * 997, 'A'), {});
    // The lengths run from 0 to 19 * 997 = 18943 and are all different, so a lost or swapped
    // message shows at once. The writes have no handler; these echoes are the proof that they went
    // out.
    for (int i = 0; i < 20; ++i)
        expectMessage(1, asciiText(static_cast<std::size_t>(i) * 997, 'A'));
}

TEST_P(Interop, peerPingsAreAnsweredWithTheSamePayload) {
    // The peer reports a pong only once it came, with what it carried; python's
    // waits for a pong whose payload matches its ping.
    const auto written = writeWithin(*conn, Opcode::text, "cmd:ping knock-knock 42");
    ASSERT_TRUE(written);
    ASSERT_FALSE(*written);
    // The test does nothing to answer the ping. The connection does that itself, and the first
    // message it delivers is the peer's report.
    expectMessage(1, "ponged knock-knock 42");
}

TEST_P(Interop, ourPingsReachThePeer) {
    const auto sent = writeControlWithin(*conn, Opcode::ping, "marco");
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    // node reports the ping it got; python answers it silently, and the
    // connection carries on either way.
    if (isNode())
        expectMessage(1, "pinged marco");
    // For python this echo is the only check, as it shows that the ping did not upset the
    // connection.
    expectEcho(Opcode::text, "after the ping");
}

TEST_P(Interop, peerCloseFailsOurReadWithItsCodeAndGetsItEchoed) {
    const auto written = writeWithin(*conn, Opcode::text, "cmd:close 4001");
    ASSERT_TRUE(written);
    ASSERT_FALSE(*written);
    const auto r = readWithin(*conn);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, Error::closed);
    EXPECT_EQ(r->closeCode, 4001);
    // The peer printing the same code shows that our side sent the close frame back, without any
    // call from the test.
    EXPECT_EQ(peer->waitForPrefix("closed ", kPatience), "closed 4001");
    // A write after the close still completes its handler, with an error, so a caller is not left
    // waiting.
    const auto later = writeWithin(*conn, Opcode::text, "too late");
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, Error::closed);
}

TEST_P(Interop, ourCloseFrameIsEchoedByThePeer) {
    expectEcho(Opcode::text, "before");
    const auto sent =
        writeControlWithin(*conn, Opcode::close, websocket::closePayload(4002, "done"));
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    // Our own close frame does not end the reading: the peer's echo arrives through this read, as
    // the error closed with the code we sent.
    const auto r = readWithin(*conn);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, Error::closed);
    EXPECT_EQ(r->closeCode, 4002);
    EXPECT_EQ(peer->waitForPrefix("closed ", kPatience), "closed 4002");
}

// The counterpart of the test above: close() is called without a close frame before it. The echo
// comes first to show that the connection was in working order.
TEST_P(Interop, ourCloseEndsTheConnectionForThePeer) {
    expectEcho(Opcode::text, "before");
    conn->close();
    // 1006: the connection ended without a close frame.
    EXPECT_EQ(peer->waitForPrefix("closed ", kPatience), "closed 1006");
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop,
                         ::testing::Values(Setup{Peer::node, Role::client},
                                           Setup{Peer::node, Role::server},
                                           Setup{Peer::python, Role::client},
                                           Setup{Peer::python, Role::server}),
                         setupName);

} // namespace
