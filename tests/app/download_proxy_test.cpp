// Downloads through real proxies named by the environment: tinyproxy for HTTP
// CONNECT (with and without Basic auth), microsocks for socks5 and socks5h.
#include "app/download.hpp"
#include "support/dev_certs.hpp"
#include "support/environment.hpp"
#include "support/https_nginx.hpp"
#include "support/loopback_port.hpp"
#include "support/proxies.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace testsupport;

// Runs app::download against a loopback nginx while environment variables steer it to a tinyproxy,
// a microsocks or a dead port, and checks the outcome. The fixture clears the proxy variables and
// puts a random file under nginx's root; a test then sets its own variables and calls fetch(),
// which compares the body with that file. nginx can also be reached directly, so a successful
// download alone does not show that a proxy was used: a proxy's log, its refusal or a dead proxy
// address has to show it.
class ProxyDownloadTest : public ::testing::Test {
protected:
    ProxyDownloadTest() {
        env_.clearProxies();
        writeFile(nginx_.root() / "file.bin", data_);
    }

    // Downloads the served file; on success checks that all of it arrived.
    app::DownloadResult fetch() {
        std::string body;
        auto result = app::download("https://" + nginx_.endpoint() + "/file.bin",
                                    [&](std::string_view piece) {
                                        body.append(piece);
                                        return true;
                                    });
        if (result.ok()) {
            EXPECT_EQ(body, data_);
        } else {
            // The failures provoked here come before nginx could answer, so not even a part of the
            // file may have been handed over.
            EXPECT_TRUE(body.empty());
        }
        return result;
    }

    // The trailing space ends the port number: without it a search for port 4433 would also match
    // a tunnel to 44330.
    std::string connectLine() const {
        return "CONNECT localhost:" + std::to_string(nginx_.port()) + " ";
    }

    ScopedEnv env_;
    // Must stay above trust_ and nginx_, whose initializers read its files; members are built in
    // the order of declaration.
    DevCerts certs_;
    TrustCa trust_{certs_.files().ca};
    HttpsNginx nginx_{certs_.files().cert, certs_.files().key};
    std::string data_ = randomBytes(64 * 1024, 3);
};

TEST_F(ProxyDownloadTest, tunnelsThroughTheHttpProxyTheEnvironmentNames) {
    for (const std::string variable : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
        // The list holds the ports tinyproxy lets CONNECT reach, so nginx's own port has to be on
        // it.
        TinyProxy proxy({nginx_.port()});
        ScopedEnv env;
        env.set(variable, proxy.url());
        const auto result = fetch();
        EXPECT_TRUE(result.ok()) << variable << ": " << result.failure.message();
        EXPECT_NE(proxy.log().find(connectLine()), std::string::npos)
            << variable << ": tinyproxy saw no tunnel\n"
            << proxy.log();
    }
}

TEST_F(ProxyDownloadTest, noProxyExemptsTheHost) {
    // A proxy address where nothing listens: only a direct connection succeeds.
    env_.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(freeLoopbackPort()));
    const struct {
        const char* variable;
        const char* value;
        bool ok;
    } cases[] = {
        {"NO_PROXY", "localhost", true},
        {"no_proxy", "localhost", true},
        {"NO_PROXY", "example.org,localhost", true},
        {"NO_PROXY", "*", true},
        {"NO_PROXY", "example.org", false},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set(c.variable, c.value);
        const auto result = fetch();
        // The last case is the control: its NO_PROXY names another host, so the dead proxy is
        // still used and the download fails.
        EXPECT_EQ(result.ok(), c.ok)
            << c.variable << "=" << c.value << ": " << result.failure.message();
    }
}

TEST_F(ProxyDownloadTest, basicAuthOfTheProxyIsSentFromItsUrl) {
    const Credentials right{"alice", "s3cret"};
    TinyProxy proxy({nginx_.port()}, right);
    const struct {
        const char* what;
        std::optional<Credentials> given;
        bool ok;
        const char* refusal; // tinyproxy's status when it refuses
    } cases[] = {
        {"right password", right, true, ""},
        {"wrong password", Credentials{"alice", "wrong"}, false, "status 401"},
        {"no credentials", std::nullopt, false, "status 407"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        // The credentials travel inside the proxy's URL; with nullopt the URL carries none, which
        // tinyproxy answers with 407 rather than 401.
        env.set("HTTPS_PROXY", proxy.url(c.given));
        const auto result = fetch();
        EXPECT_EQ(result.ok(), c.ok) << c.what << ": " << result.failure.message();
        if (!c.ok) {
            EXPECT_NE(result.failure.message().find(c.refusal), std::string::npos)
                << result.failure.message();
        }
    }
}

TEST_F(ProxyDownloadTest, refusedConnectPortIsAFailureNamingTheProxyStatus) {
    // Only port 443 may be tunnelled to, and nginx listens on another one, so the CONNECT itself
    // is refused with 403.
    TinyProxy proxy({443});
    env_.set("HTTPS_PROXY", proxy.url());
    const auto result = fetch();
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.failure.message().find("proxy refused the tunnel: status 403"),
              std::string::npos)
        << result.failure.message();
}

TEST_F(ProxyDownloadTest, goesThroughSocks5Proxies) {
    const Credentials right{"bob", "pa55word"};
    MicroSocks open;
    MicroSocks guarded(right);
    const struct {
        const char* what;
        std::string url;
        bool ok;
    } cases[] = {
        {"socks5", open.url("socks5"), true},
        {"socks5h", open.url("socks5h"), true},
        {"socks5 with auth", guarded.url("socks5", right), true},
        {"socks5h with auth", guarded.url("socks5h", right), true},
        {"socks5h, wrong password", guarded.url("socks5h", Credentials{"bob", "wrong"}), false},
        {"socks5, no credentials", guarded.url("socks5"), false},
    };
    // The two refused cases show that the SOCKS proxy is really on the path, since a direct
    // connection to nginx would succeed whatever the password.
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("HTTPS_PROXY", c.url);
        const auto result = fetch();
        EXPECT_EQ(result.ok(), c.ok) << c.what << ": " << result.failure.message();
    }
}

} // namespace
