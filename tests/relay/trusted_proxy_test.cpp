// The relay behind a real HAProxy that terminates the clients' TLS, speaks TLS
// to the relay and names each client in a PROXY v2 header (--trusted-proxy
// 127.0.0.1). Clients come from other loopback addresses (127.0.0.N), so the
// relay can only know them from the header.
#include "app/protocol.hpp"
#include "support/bound_client.hpp"
#include "support/closed_by_peer.hpp"
#include "support/dev_certs.hpp"
#include "support/haproxy_process.hpp"
#include "support/peer.hpp"
#include "support/relay_process.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testsupport::BoundClient;
using testsupport::countOf;
using testsupport::HaproxyProcess;
using testsupport::RelayProcess;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::filesystem::path kRelay = FERROVANE_RELAY_BINARY;
constexpr auto kWait = 10s;

// A PROXY v2 header: PROXY or LOCAL, family and transport, the address block.
std::string proxyHeader(std::uint8_t versionCommand, std::uint8_t family,
                        const std::string& addresses) {
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += static_cast<char>(versionCommand);
    h += static_cast<char>(family);
    h += static_cast<char>(addresses.size() >> 8);
    h += static_cast<char>(addresses.size() & 0xFF);
    return h + addresses;
}

// TCP over IPv6 from [2001:db8::7]:4242 to [2001:db8::1]:443.
std::string ipv6Client() {
    std::string a = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07" +
                    std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
    return a + std::string("\x10\x92\x01\xbb", 4);
}

// TCP over IPv4 from 198.51.100.7:4242 to 127.0.0.1:443.
std::string ipv4Client() {
    return std::string("\xc6\x33\x64\x07\x7f\x00\x00\x01\x10\x92\x01\xbb", 12);
}

class TrustedProxy : public ::testing::Test {
protected:
    // The relay trusts 127.0.0.1; with `proxied`, haproxy on 127.0.0.1 sits in
    // front of it.
    void start(std::vector<std::string> args, bool proxied = true) {
        args.insert(args.end(), {"--trusted-proxy", "127.0.0.1", "--log-rate", "100000"});
        relay_ = std::make_unique<RelayProcess>(kRelay, args);
        if (!proxied)
            return;
        const auto pem = HaproxyProcess::writeCombinedPem(certs_.files().cert, certs_.files().key,
                                                          dir_ / "frontend.pem");
        const auto relayPort = std::to_string(relay_->port());
        const auto relayCa = relay_->caFile().string();
        proxy_ = std::make_unique<HaproxyProcess>([&](unsigned short port) {
            return "global\n"
                   "  log stderr format raw local0 info\n"
                   "  maxconn 256\n"
                   "defaults\n"
                   "  mode http\n"
                   "  log global\n"
                   "  option httplog\n"
                   "  timeout connect 5s\n"
                   "  timeout client 60s\n"
                   "  timeout server 60s\n"
                   "  timeout tunnel 1h\n"
                   "frontend public\n"
                   "  bind 127.0.0.1:" +
                   std::to_string(port) + " ssl crt " + pem.string() +
                   "\n"
                   "  default_backend relays\n"
                   "backend relays\n"
                   // The SSL TLV rides along: the relay must skip TLVs it does not use.
                   "  server n1 127.0.0.1:" +
                   relayPort + " ssl verify required ca-file " + relayCa +
                   " send-proxy-v2 proxy-v2-options ssl\n";
        });
    }

    void TearDown() override {
        if (!HasFailure())
            return;
        if (relay_) {
            auto log = relay_->log();
            std::cerr << "relay log (end):\n"
                      << log.substr(log.size() - std::min<std::size_t>(log.size(), 6000)) << "\n";
        }
        if (proxy_)
            std::cerr << "haproxy log:\n" << proxy_->log() << "\n";
    }

    // An open WebSocket from `source` through haproxy.
    std::unique_ptr<BoundClient> client(const std::string& source) {
        auto c = std::make_unique<BoundClient>(source, proxy_->port());
        std::string why;
        EXPECT_TRUE(c->startTls(kWait, &why)) << source << ": " << why;
        EXPECT_TRUE(c->openWebSocket(kWait)) << source;
        return c;
    }

    static std::string expect(BoundClient& c, const std::string& prefix) {
        auto m = c.next(kWait);
        EXPECT_TRUE(m) << "no message, expected " << prefix;
        if (!m)
            return {};
        EXPECT_EQ(m->substr(0, prefix.size()), prefix) << "got " << *m;
        return *m;
    }

    // A TCP connection from `source` straight to the relay.
    tcp::socket connectDirect(asio::io_context& io, const std::string& source) {
        tcp::socket s(io);
        s.open(tcp::v4());
        s.bind({asio::ip::make_address(source), 0});
        s.connect({asio::ip::make_address("127.0.0.1"), relay_->port()});
        return s;
    }

    testsupport::TempDir dir_{"ferrovane-proxy-test"};
    testsupport::DevCerts certs_; // haproxy's own certificate, from a CA of its own
    std::unique_ptr<RelayProcess> relay_;
    std::unique_ptr<HaproxyProcess> proxy_;
};

// The rest of the first line of `log` that holds `text`, from `text` on.
std::string lineAfter(const std::string& log, const std::string& text) {
    const auto at = log.find(text);
    if (at == std::string::npos)
        return {};
    return log.substr(at, log.find('\n', at) - at);
}

TEST_F(TrustedProxy, clientsBehindTheProxyAreLoggedAndShownByTheirOwnAddress) {
    start({});
    auto creator = client("127.0.0.2");
    auto joiner = client("127.0.0.3");
    creator->send(app::composeCreateShortId());
    const auto id = app::createdChannelId(expect(*creator, "Created "));
    joiner->send(app::composeJoinId(id));
    expect(*joiner, "AskPin");
    const auto ask = app::parseAskJoin(expect(*creator, "AskJoin "));
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->peerAddress, "127.0.0.3");
    joiner->send(app::composePin(id, ask->pin));
    expect(*creator, "Joined");
    expect(*joiner, "Joined");

    EXPECT_TRUE(relay_->waitForLog("websocket open 127.0.0.3:", kWait));
    const auto log = relay_->log();
    for (const std::string source : {"127.0.0.2", "127.0.0.3"}) {
        // "connect 127.0.0.2:PORT via 127.0.0.1:PORT"
        const auto line = lineAfter(log, "connect " + source + ":");
        EXPECT_NE(line.find(" via 127.0.0.1:"), std::string::npos) << source << ": " << line;
        EXPECT_NE(log.find("websocket open " + source + ":"), std::string::npos) << source;
    }
    EXPECT_EQ(log.find("connect 127.0.0.1:"), std::string::npos) << "the proxy is no client";
}

TEST_F(TrustedProxy, theConnectionLimitCountsEachClientNotTheProxy) {
    start({"--max-per-address", "1"});
    auto a = client("127.0.0.2");
    auto b = client("127.0.0.3"); // the proxy's second connection, another client's first
    auto again = std::make_unique<BoundClient>("127.0.0.2", proxy_->port());
    ASSERT_TRUE(again->startTls(kWait));
    EXPECT_FALSE(again->openWebSocket(kWait)) << "127.0.0.2 is at its limit";
    EXPECT_TRUE(relay_->waitForLog("refused connection from 127.0.0.2:", kWait));
    EXPECT_TRUE(relay_->log().find("refused connection from 127.0.0.3") == std::string::npos);
    EXPECT_FALSE(a->waitClosed(300ms));
    EXPECT_FALSE(b->waitClosed(300ms));
}

TEST_F(TrustedProxy, aFileDownloadedThroughTheProxyArrivesWhole) {
    start({});
    testsupport::TrustCa trust(certs_.files().ca);
    relaytest::Peer a(proxy_->endpoint()), b(proxy_->endpoint());
    const auto id = relaytest::establish(a, b);
    ASSERT_FALSE(id.empty());
    const auto path = dir_ / "sample.bin";
    testsupport::writeFile(path, testsupport::randomBytes(3 * 1024 * 1024 + 17, 11));
    const auto d = relaytest::deliver(proxy_->endpoint(), a, b, id, path.string(), "sample.bin");
    EXPECT_TRUE(d.result.ok()) << d.result.failure.message();
    EXPECT_EQ(d.result.httpStatus, 200);
    EXPECT_EQ(d.sha256, testsupport::sha256FileHex(path));
}

// A connection from the trusted address that does not start with a good header
// is closed before TLS; a good one, even without haproxy, names its client.
TEST_F(TrustedProxy, aTrustedAddressMustStartWithAValidHeader) {
    start({}, false);
    {
        BoundClient noHeader("127.0.0.1", relay_->port());
        EXPECT_FALSE(noHeader.startTls(kWait));
    }
    ASSERT_TRUE(relay_->waitForLog("closed connection from trusted proxy 127.0.0.1:", kWait));
    EXPECT_NE(relay_->log().find("no PROXY header"), std::string::npos);

    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    const Case cases[] = {
        {"text form", "PROXY TCP4 198.51.100.7 127.0.0.1 4242 443\r\n", "text form"},
        {"garbage", std::string(16, 'x'), "no PROXY header"},
        {"UDP", proxyHeader(0x21, 0x12, ipv4Client()), "other than TCP"},
        {"too long", proxyHeader(0x21, 0x11, ipv4Client() + std::string(600, '\0')), "too long"},
        {"cut short", proxyHeader(0x21, 0x11, ipv4Client()).substr(0, 20),
         "cut short (End of file)"},
    };
    asio::io_context io;
    std::size_t refused = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = connectDirect(io, "127.0.0.1");
        asio::write(s, asio::buffer(c.bytes));
        if (std::string(c.name) == "cut short")
            s.shutdown(tcp::socket::shutdown_send);
        EXPECT_TRUE(testsupport::closedByPeer(s, kWait));
        ++refused;
        EXPECT_TRUE(relay_->waitForLog("closed connection from trusted proxy", kWait, refused));
        EXPECT_NE(relay_->log().find(c.logged), std::string::npos);
    }
    EXPECT_EQ(relay_->log().find("198.51.100.7"), std::string::npos);

    // A good header from the trusted address, then TLS and a request.
    auto s = connectDirect(io, "127.0.0.1");
    asio::write(s, asio::buffer(proxyHeader(0x21, 0x21, ipv6Client())));
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket&> stream(s, tls);
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(std::string("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")));
    asio::streambuf answer;
    const auto n = asio::read_until(stream, answer, "\r\n");
    EXPECT_EQ(std::string(asio::buffers_begin(answer.data()),
                          asio::buffers_begin(answer.data()) + static_cast<std::ptrdiff_t>(n)),
              "HTTP/1.1 404 Not Found\r\n");
    EXPECT_TRUE(relay_->waitForLog("connect [2001:db8::7]:4242 via 127.0.0.1:", kWait));
    EXPECT_TRUE(relay_->waitForLog("-byte target from [2001:db8::7]:4242", kWait));
}

// Any other address is served as without --trusted-proxy, and a PROXY header
// from it is no more than bytes that are not TLS.
TEST_F(TrustedProxy, otherAddressesAreServedAsBeforeAndCannotClaimAnother) {
    start({}, false);
    BoundClient direct("127.0.0.2", relay_->port());
    ASSERT_TRUE(direct.startTls(kWait));
    ASSERT_TRUE(direct.openWebSocket(kWait));
    direct.send(app::composeCreateShortId());
    expect(direct, "Created ");
    EXPECT_TRUE(relay_->waitForLog("websocket open 127.0.0.2:", kWait));

    asio::io_context io;
    auto s = connectDirect(io, "127.0.0.4");
    asio::write(s, asio::buffer(proxyHeader(0x21, 0x11, ipv4Client())));
    EXPECT_TRUE(testsupport::closedByPeer(s, kWait));
    EXPECT_TRUE(relay_->waitForLog("TLS handshake failed with 127.0.0.4:", kWait));
    const auto log = relay_->log();
    EXPECT_EQ(log.find("198.51.100.7"), std::string::npos);
    EXPECT_EQ(log.find(" via "), std::string::npos);
    EXPECT_EQ(log.find("trusted proxy"), std::string::npos);
}

// A private relay behind the proxy: the PROXY header's client decides who may
// create, never the proxy's own address, from which every connection comes.
TEST_F(TrustedProxy, theHeadersClientDecidesWhoMayCreate) {
    start({"--allow-create", "127.0.0.2"});
    testsupport::TrustCa trust(certs_.files().ca);
    auto inside = client("127.0.0.2");
    auto stranger = client("127.0.0.3");
    stranger->send(app::composeCreateShortId());
    expect(*stranger, "Closed");
    inside->send(app::composeCreateShortId());
    const auto id = app::createdChannelId(expect(*inside, "Created "));
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(relay_->waitForLog("refused create from 127.0.0.3:", kWait));

    // An outsider (127.0.0.1 by its header) joins and downloads through the proxy.
    relaytest::Peer outside(proxy_->endpoint());
    outside.send(app::composeCreateId());
    outside.expect("Closed");
    outside.send(app::composeJoinId(id));
    outside.expect("AskPin");
    const auto ask = app::parseAskJoin(expect(*inside, "AskJoin "));
    ASSERT_TRUE(ask);
    outside.send(app::composePin(id, ask->pin));
    outside.expect("Joined");
    expect(*inside, "Joined");
    const auto bytes = testsupport::randomBytes(300 * 1024 + 5, 31);
    const auto d =
        relaytest::deliverFromBound(proxy_->endpoint(), *inside, outside, id, bytes, "p.bin");
    EXPECT_TRUE(d.result.ok()) << d.result.failure.message();
    EXPECT_EQ(d.sha256, testsupport::sha256Hex(bytes));
    EXPECT_EQ(countOf(relay_->log(), "refused create from 127.0.0.2:"), 0u);
}

} // namespace
