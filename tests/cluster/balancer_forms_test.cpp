// The two ways HAProxy may speak to the nodes, as relay/deploy/haproxy-cfg writes
// them: TLS to each node's port, or plain text to each node's --plain-listen port.
// A real HAProxy in front of two real nodes and redis-server, on loopback, and
// `haproxy -c` for the configurations themselves.
#include "support/dev_certs.hpp"
#include "support/environment.hpp"
#include "support/haproxy_process.hpp"
#include "support/peer.hpp"
#include "support/relay_cluster.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

using testsupport::RelayCluster;

const std::filesystem::path kRelay = FERROVANE_RELAY_BINARY;
const std::filesystem::path kHaproxyConfig = FERROVANE_HAPROXY_CFG;

struct Form {
    const char* name;
    bool plain;
};
constexpr Form kForms[] = {{"tls", false}, {"plain", true}};

// The exit status of a shell command (-1 when it did not exit).
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class BalancerForms : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RelayCluster::available())
            GTEST_SKIP() << "redis-server or haproxy is not installed";
    }
    testsupport::TempDir dir_{"ferrovane-balancer-forms"};
};

TEST_F(BalancerForms, eitherFormCarriesATransferThroughHaproxyToTheNodes) {
    const auto path = dir_ / "sample.bin";
    testsupport::writeFile(path, testsupport::randomBytes(5 * 1024 * 1024 + 3, 29));
    const auto expected = testsupport::sha256FileHex(path);
    for (const auto& form : kForms) {
        SCOPED_TRACE(form.name);
        RelayCluster::Options options;
        options.nodes = 2;
        options.plainToNodes = form.plain;
        options.nodeArgs = {"--max-per-address", "400", "--max-channels-per-address", "400"};
        RelayCluster cluster(kRelay, kHaproxyConfig, options);
        testsupport::TrustCa trust(cluster.caBundle());
        const auto proxy = cluster.proxy().endpoint();
        relaytest::Peer a(proxy), b(proxy);
        // establish() checks that AskJoin names 127.0.0.1, the client, not HAProxy's
        // 127.0.0.5: the PROXY header reached the node on either port.
        const auto id = relaytest::establish(a, b, false);
        ASSERT_FALSE(id.empty()) << cluster.logs();
        for (auto* from : {&a, &b}) {
            auto* to = from == &a ? &b : &a;
            const auto d = relaytest::deliver(proxy, *from, *to, id, path.string(), "s.bin");
            EXPECT_TRUE(d.result.ok()) << d.result.failure.message() << "\n" << cluster.logs();
            EXPECT_EQ(d.result.httpStatus, 200);
            EXPECT_EQ(d.sha256, expected);
        }
        for (std::size_t n = 0; n < cluster.size(); ++n)
            EXPECT_EQ(cluster.plainPort(n) != 0, form.plain);
    }
}

TEST_F(BalancerForms, haproxyCfgWritesAConfigurationHaproxyAcceptsInEitherForm) {
    testsupport::DevCerts certs;
    const auto pem = testsupport::HaproxyProcess::writeCombinedPem(
        certs.files().cert, certs.files().key, dir_ / "public.pem");
    const std::string common = "'" + kHaproxyConfig.string() + "' --bind 127.0.0.1:8443 --cert '" +
                               pem.string() + "' --node n1=10.0.0.1:9441 --node n2=10.0.0.2:9441";
    const std::string ca = " --ca '" + certs.files().ca.string() + "'";
    struct Case {
        const char* name;
        std::string args;
        std::string serverLine; // of n1; empty: haproxy-cfg refuses the arguments
    };
    const Case cases[] = {
        {"tls by default", ca,
         "server n1 10.0.0.1:9441 ssl verify required ca-file " + certs.files().ca.string()},
        {"tls", " --to-nodes tls" + ca, "server n1 10.0.0.1:9441 ssl verify required"},
        {"plain", " --to-nodes plain", "server n1 10.0.0.1:9441 send-proxy-v2\n"},
        {"plain with a CA given", " --to-nodes plain" + ca,
         "server n1 10.0.0.1:9441 send-proxy-v2\n"},
        {"tls without a CA", " --to-nodes tls", ""},
        {"another form", " --to-nodes quic" + ca, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cfg = dir_ / "haproxy.cfg";
        std::filesystem::remove(cfg);
        const int status = run(common + c.args + " > '" + cfg.string() + "' 2>/dev/null");
        if (c.serverLine.empty()) {
            EXPECT_EQ(status, 2);
            continue;
        }
        ASSERT_EQ(status, 0);
        const auto text = testsupport::readFile(cfg);
        EXPECT_NE(text.find(c.serverLine), std::string::npos) << text;
        // Each node appears in both backends, and always with its PROXY header.
        EXPECT_EQ(testsupport::countOf(text, "send-proxy-v2"), 4u) << text;
        const bool tls = c.serverLine.find(" ssl ") != std::string::npos;
        EXPECT_EQ(testsupport::countOf(text, " ssl verify required"), tls ? 4u : 0u) << text;
        EXPECT_EQ(run("haproxy -q -c -f '" + cfg.string() + "' >/dev/null 2>&1"), 0) << text;
    }
}

} // namespace
