// The plain-text listener for balancers that end TLS themselves (--plain-listen):
// only the trusted proxy (127.0.0.1 here) is served, and each of its connections
// must start with a PROXY v2 header. Real relay processes on loopback; the peers
// are raw TCP sockets from chosen loopback addresses.
#include "support/closed_by_peer.hpp"
#include "support/relay_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;
using testsupport::RelayProcess;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::filesystem::path kRelay = FERROVANE_RELAY_BINARY;
constexpr auto kWait = 10s;

// A PROXY v2 header with the PROXY command for TCP over IPv4 from
// 198.51.100.7:4242 to 127.0.0.1:443.
std::string proxyHeader() {
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += "\x21\x11";
    h += std::string("\x00\x0c", 2);
    return h + std::string("\xc6\x33\x64\x07\x7f\x00\x00\x01\x10\x92\x01\xbb", 12);
}

const std::string kRequest = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";

class PlainListener : public ::testing::Test {
protected:
    void SetUp() override {
        relay_ = std::make_unique<RelayProcess>(
            kRelay, std::vector<std::string>{"--trusted-proxy", "127.0.0.1", "--plain-listen",
                                             "127.0.0.1:0", "--log-rate", "100000"});
        plainPort_ = testsupport::portInLog(relay_->log(), "listening in plain text");
        ASSERT_NE(plainPort_, 0) << relay_->log();
    }
    void TearDown() override {
        if (HasFailure() && relay_)
            std::cerr << "relay log:\n" << relay_->log() << "\n";
    }

    // A TCP connection from `source` to the plain-text port.
    tcp::socket connectPlain(const std::string& source) {
        tcp::socket s(io_);
        s.open(tcp::v4());
        s.bind({asio::ip::make_address(source), 0});
        s.connect({asio::ip::make_address("127.0.0.1"), plainPort_});
        return s;
    }

    asio::io_context io_;
    std::unique_ptr<RelayProcess> relay_;
    std::uint16_t plainPort_ = 0;
};

TEST_F(PlainListener, anAddressThatIsNotTrustedIsClosedAtOnce) {
    auto s = connectPlain("127.0.0.4");
    // Even a good header and request get nothing: the relay reads no byte from it.
    asio::write(s, asio::buffer(proxyHeader() + kRequest));
    EXPECT_TRUE(testsupport::closedByPeer(s, kWait));
    EXPECT_TRUE(relay_->waitForLog("closed plain-text connection from 127.0.0.4:", kWait));
    EXPECT_NE(relay_->log().find(": not a trusted proxy"), std::string::npos);
    EXPECT_EQ(relay_->log().find("198.51.100.7"), std::string::npos);
    EXPECT_EQ(relay_->log().find("connect 127.0.0.4"), std::string::npos);
}

TEST_F(PlainListener, theTrustedProxyMustStartWithAHeader) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    const Case cases[] = {
        {"a request", kRequest, "no PROXY header"},
        {"a TLS client hello",
         std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11) + std::string(16, '\x01'),
         "no PROXY header"},
        {"the text form", "PROXY TCP4 198.51.100.7 127.0.0.1 4242 443\r\n" + kRequest, "text form"},
    };
    std::size_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = connectPlain("127.0.0.1");
        asio::write(s, asio::buffer(c.bytes));
        EXPECT_TRUE(testsupport::closedByPeer(s, kWait));
        ++refused;
        EXPECT_TRUE(
            relay_->waitForLog("closed connection from trusted proxy 127.0.0.1:", kWait, refused));
        EXPECT_NE(relay_->log().find(c.logged), std::string::npos);
    }
    EXPECT_EQ(relay_->log().find("198.51.100.7"), std::string::npos);
}

// Behind its header the proxy's request is read as plain HTTP and answered so, for
// the client the header names.
TEST_F(PlainListener, aRequestBehindTheHeaderIsServedInPlainText) {
    auto s = connectPlain("127.0.0.1");
    asio::write(s, asio::buffer(proxyHeader() + kRequest));
    asio::streambuf answer;
    const auto n = asio::read_until(s, answer, "\r\n");
    EXPECT_EQ(std::string(asio::buffers_begin(answer.data()),
                          asio::buffers_begin(answer.data()) + static_cast<std::ptrdiff_t>(n)),
              "HTTP/1.1 404 Not Found\r\n");
    EXPECT_TRUE(relay_->waitForLog("connect 198.51.100.7:4242 via 127.0.0.1:", kWait));
    EXPECT_TRUE(relay_->waitForLog("-byte target from 198.51.100.7:4242", kWait));
}

TEST(PlainListenerOptions, aRelayWithoutTrustedProxiesRefusesToStart) {
    testsupport::TempDir dir("ferrovane-plain-options");
    // Were the option taken, the relay would run until `timeout` ends it (status 124).
    const std::string command = "timeout 60 '" + kRelay.string() + "' --dev-ca '" +
                                (dir / "ca").string() +
                                "' --port 0 --plain-listen 127.0.0.1:0 2>/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

} // namespace
