// The Client's connection through real proxies taken from the environment.
#include "client_fixture.hpp"
#include "support/loopback_port.hpp"
#include "support/proxies.hpp"

#include <gmock/gmock.h>

namespace clienttest {
namespace {

using testing::MatchesRegex;
using testsupport::Credentials;
using testsupport::MicroSocks;
using testsupport::TinyProxy;

// Starts every test without proxy variables, so that a test's proxy is the only one in play. As in
// ClientTest, certs must come before trust, which is built from its CA file.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override { env.clearProxies(); }

    // Connects, then proves the connection carries messages both ways.
    app::Failure connectAndTalk(WsServer& server) {
        // A new client for each call, made after the caller has set the variables, so that one
        // test can try several proxy settings in turn.
        auto client = app::NewClient(app::endpointUrl(server.endpoint()));
        auto failure = client->InitWebSocket();
        // Leaves before nextConnection, as a failed connection gives the server nothing to hand
        // out.
        if (failure)
            return failure;
        auto conn = server.nextConnection();
        EXPECT_TRUE(conn);
        EXPECT_FALSE(client->WriteMessage("createID"));
        EXPECT_EQ(conn->read().payload, "createID");
        EXPECT_FALSE(conn->write(websocket::Opcode::text, "Created x"));
        EXPECT_EQ(client->ReadMessage().payload, "Created x");
        return {};
    }

    DevCerts certs;
    testsupport::TrustCa trust{certs.files().ca};
    testsupport::ScopedEnv env;
};

TEST_F(ProxyTest, tunnelsThroughHttpConnect) {
    WsServer server(certs);
    TinyProxy proxy;
    env.set("HTTPS_PROXY", proxy.url());
    auto failure = connectAndTalk(server);
    EXPECT_FALSE(failure) << failure.message();
    // A direct connection would succeed too, so only the proxy's own log proves that the traffic
    // went through it.
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

TEST_F(ProxyTest, sendsBasicAuthorizationFromTheProxyUrl) {
    WsServer server(certs);
    const Credentials good{"ferro", "s3cret"};
    TinyProxy proxy({}, good);

    // The lower-case name of the variable is used here and the upper-case one in the other tests,
    // so both spellings are covered.
    env.set("https_proxy", proxy.url(good));
    auto failure = connectAndTalk(server);
    EXPECT_FALSE(failure) << failure.message();

    env.set("https_proxy", proxy.url(Credentials{"ferro", "wrong"}));
    failure = connectAndTalk(server);
    ASSERT_TRUE(failure);
    // tinyproxy refuses with 401 rather than 407; either way its status is named.
    EXPECT_THAT(failure.message(), MatchesRegex("proxy refused the tunnel to .*: status 40[17]"));

    env.set("https_proxy", proxy.url());
    failure = connectAndTalk(server);
    ASSERT_TRUE(failure) << "no credentials at all";
    EXPECT_THAT(failure.message(), MatchesRegex("proxy refused the tunnel to .*: status 40[17]"));
}

TEST_F(ProxyTest, reachesTheRelayThroughSocks5AndSocks5h) {
    WsServer server(certs);
    MicroSocks socks;
    // By convention socks5 has the client resolve the host name, while socks5h leaves that to the
    // proxy; both must reach the same server.
    for (const char* scheme : {"socks5", "socks5h"}) {
        env.set("HTTPS_PROXY", socks.url(scheme));
        auto failure = connectAndTalk(server);
        EXPECT_FALSE(failure) << scheme << ": " << failure.message();
    }
}

TEST_F(ProxyTest, socksWithCredentials) {
    WsServer server(certs);
    const Credentials good{"ferro", "s3cret"};
    MicroSocks socks(good);
    env.set("HTTPS_PROXY", socks.url("socks5h", good));
    auto failure = connectAndTalk(server);
    EXPECT_FALSE(failure) << failure.message();
    env.set("HTTPS_PROXY", socks.url("socks5h", Credentials{"ferro", "wrong"}));
    // Any failure will do here; unlike the HTTP proxy test, this one does not check the wording.
    EXPECT_TRUE(connectAndTalk(server));
}

TEST_F(ProxyTest, noProxySkipsTheProxy) {
    WsServer server(certs);
    // A proxy address where nothing listens: using it would fail.
    env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()));
    // Comes first to show that the proxy setting takes effect; otherwise the success below could
    // just mean that the variable was ignored.
    EXPECT_TRUE(connectAndTalk(server)) << "the dead proxy is used without NO_PROXY";
    env.set("NO_PROXY", "localhost");
    auto failure = connectAndTalk(server);
    EXPECT_FALSE(failure) << failure.message();
}

} // namespace
} // namespace clienttest
