// The command line: values, defaults and the mistakes that stop the relay.
#include "relay/options.hpp"

#include <gtest/gtest.h>

namespace {

using relay::Options;

// parseOptions returns a variant: Options when the line is accepted, ShowHelp, or a std::string
// saying why it is refused. The arguments go in without the program name. Both spellings are mixed
// in one call, so "--key=k.pem" and "--cert" followed by "c.pem" must work side by side without
// one swallowing the other's value.
TEST(RelayOptions, takesValuesInBothSpellings) {
    auto r = relay::parseOptions({"--cert", "c.pem", "--key=k.pem", "--port=8443", "--listen",
                                  "127.0.0.1", "--idle-timeout", "5", "--max-per-address", "3",
                                  "--pin-attempts=2", "--max-channels-per-address", "4",
                                  "--log-rate=9", "--drain-timeout", "7"});
    // An ASSERT, not an EXPECT: std::get on the wrong alternative throws, so the test has to end
    // here if the line was refused.
    ASSERT_TRUE(std::holds_alternative<Options>(r));
    auto o = std::get<Options>(r);
    EXPECT_EQ(o.cert, "c.pem");
    EXPECT_EQ(o.key, "k.pem");
    EXPECT_EQ(o.port, 8443);
    EXPECT_EQ(o.listen, "127.0.0.1");
    EXPECT_EQ(o.limits.idle, std::chrono::seconds(5));
    EXPECT_EQ(o.limits.maxPerAddress, 3u);
    EXPECT_EQ(o.limits.pinAttempts, 2u);
    EXPECT_EQ(o.limits.maxChannelsPerAddress, 4u);
    EXPECT_EQ(o.limits.logLinesPerSecond, 9u);
    EXPECT_EQ(o.drainTimeout, std::chrono::seconds(7));
}

// A development CA directory alone is enough to start with, so everything else read here is a
// default.
TEST(RelayOptions, defaultsToPort443) {
    auto r = relay::parseOptions({"--dev-ca", "dir"});
    ASSERT_TRUE(std::holds_alternative<Options>(r));
    EXPECT_EQ(std::get<Options>(r).port, 443);
    EXPECT_EQ(std::get<Options>(r).devCaDir, "dir");
    EXPECT_EQ(std::get<Options>(r).drainTimeout, std::chrono::hours(1));
}

// The switch must work on either side of the other options, which is why it appears both after and
// before --dev-ca.
TEST(RelayOptions, extensionsAreOnUnlessTurnedOff) {
    struct Case {
        std::vector<std::string> args;
        bool extensions;
    };
    const Case cases[] = {
        {{"--dev-ca", "d"}, true},
        {{"--dev-ca", "d", "--without-extensions"}, false},
        {{"--without-extensions", "--dev-ca", "d"}, false},
    };
    for (const auto& c : cases) {
        auto r = relay::parseOptions(c.args);
        ASSERT_TRUE(std::holds_alternative<Options>(r));
        EXPECT_EQ(std::get<Options>(r).limits.extensions, c.extensions);
    }
    // The switch takes no value. Refusing "=no" keeps a user who writes it from getting a silent
    // guess about which way it was meant.
    EXPECT_TRUE(std::holds_alternative<std::string>(
        relay::parseOptions({"--dev-ca", "d", "--without-extensions=no"})));
}

// The second line names no certificate and would be refused without --help, so help has to be
// settled before the check that the options are complete.
TEST(RelayOptions, helpWins) {
    EXPECT_TRUE(std::holds_alternative<relay::ShowHelp>(relay::parseOptions({"--help"})));
    EXPECT_TRUE(
        std::holds_alternative<relay::ShowHelp>(relay::parseOptions({"--port", "1", "--help"})));
}

TEST(RelayOptions, refusesMistakes) {
    // From the fifth row on, each starts with a valid "--dev-ca d", so the certificate rule is met
    // and only what follows can cause the refusal; keep that prefix in new rows. Several values
    // sit just past a limit: port 65536 is one above the largest 16-bit number, /33 and /129 are
    // one bit longer than an IPv4 and an IPv6 address, and the 33-character node ID is one longer
    // than the longest accepted one.
    const std::vector<std::vector<std::string>> cases = {
        {},                  // no certificate at all
        {"--cert", "c.pem"}, // key missing
        {"--dev-ca", "d", "--cert", "c", "--key", "k"},
        {"--dev-ca"}, // value missing
        {"--dev-ca", "d", "--port", "65536"},
        {"--dev-ca", "d", "--port", "-1"},
        {"--dev-ca", "d", "--port", "12ab"},
        {"--dev-ca", "d", "--idle-timeout", "0"},
        {"--dev-ca", "d", "--drain-timeout", "0"},
        {"--dev-ca", "d", "--max-message", "10"},
        {"--dev-ca", "d", "--frobnicate"},
        {"--dev-ca", "d", "--max-channels-per-address", "0"},
        {"--dev-ca", "d", "--log-rate", "0"},
        {"--dev-ca", "d", "extra"},
        {"--dev-ca", "d", "--trusted-proxy", "10.0.0.300"},
        {"--dev-ca", "d", "--trusted-proxy", "10.0.0.0/33"},
        {"--dev-ca", "d", "--trusted-proxy", "10.0.0.0/"},
        {"--dev-ca", "d", "--trusted-proxy", "10.1.2.3/8"}, // host bits set
        {"--dev-ca", "d", "--trusted-proxy", "2001:db8::/129"},
        {"--dev-ca", "d", "--trusted-proxy", "fe80::1%1"},
        {"--dev-ca", "d", "--trusted-proxy", "::ffff:10.0.0.0/64"},
        {"--dev-ca", "d", "--trusted-proxy", "proxy.example"},
        {"--dev-ca", "d", "--trusted-proxy", ""},
        {"--dev-ca", "d", "--redis", ""},
        {"--dev-ca", "d", "--node-id", ""},
        {"--dev-ca", "d", "--node-id", "-a"},
        {"--dev-ca", "d", "--node-id", "Node1"},
        {"--dev-ca", "d", "--node-id", "node_1"},
        {"--dev-ca", "d", "--node-id", "n.1"},
        {"--dev-ca", "d", "--node-id", std::string(33, 'a')},
    };
    for (const auto& args : cases) {
        auto r = relay::parseOptions(args);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << ::testing::PrintToString(args);
        // A refusal must carry some text for the user; the wording is left open here.
        EXPECT_FALSE(std::get<std::string>(r).empty());
    }
}

TEST(RelayOptions, trustedProxiesAreRangesOfEitherFamily) {
    auto r = relay::parseOptions({"--dev-ca", "d", "--trusted-proxy", "127.0.0.1",
                                  "--trusted-proxy=10.8.0.0/14", "--trusted-proxy",
                                  "2001:db8:5::/48", "--trusted-proxy", "::ffff:192.0.2.0/120",
                                  "--trusted-proxy", "0.0.0.0/0"});
    // The streamed std::get runs only when the assertion fails, when r normally holds the error
    // text; on success it is never evaluated.
    ASSERT_TRUE(std::holds_alternative<Options>(r)) << std::get<std::string>(r);
    const auto& ranges = std::get<Options>(r).limits.trustedProxies;
    // The rows below index into ranges by position, so the count must be right before any lookup.
    // The ranges keep the order of the command line.
    ASSERT_EQ(ranges.size(), 5u);
    struct Case {
        std::size_t range;
        const char* address;
        bool inside;
    };
    const Case cases[] = {
        {0, "127.0.0.1", true},
        {0, "127.0.0.2", false},
        {0, "::ffff:127.0.0.1", true}, // how a dual-stack socket names an IPv4 peer
        {0, "::1", false},
        {1, "10.8.0.0", true},
        {1, "10.11.255.255", true},
        {1, "10.12.0.0", false},
        {1, "10.7.255.255", false},
        {2, "2001:db8:5:ffff::1", true},
        {2, "2001:db8:6::1", false},
        {2, "10.8.0.1", false},
        {3, "192.0.2.200", true}, // given in IPv6 terms, held as IPv4
        {3, "192.0.3.1", false},
        {4, "203.0.113.9", true},
        {4, "2001:db8::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.range) + " " + c.address);
        EXPECT_EQ(ranges[c.range].contains(boost::asio::ip::make_address(c.address)), c.inside);
    }
    auto none = relay::parseOptions({"--dev-ca", "d"});
    EXPECT_TRUE(std::get<Options>(none).limits.trustedProxies.empty());
}

TEST(RelayOptions, thePlainListenerTakesAnAddressAndPortAndNeedsTrustedProxies) {
    struct Case {
        const char* value;
        const char* address; // empty: refused
        std::uint16_t port;
    };
    // Port 0 is accepted, which on bind lets the system pick a free port. IPv6 needs brackets
    // because "::1:9000" is itself a valid address, leaving no way to tell where a port would
    // begin; around an IPv4 address brackets are refused.
    const Case cases[] = {
        {"10.0.0.2:8080", "10.0.0.2", 8080},
        {"127.0.0.1:0", "127.0.0.1", 0},
        {"[::1]:9000", "::1", 9000},
        {"[2001:db8::5]:65535", "2001:db8::5", 65535},
        {"0.0.0.0:80", "0.0.0.0", 80},
        {"10.0.0.2", "", 0},
        {"10.0.0.2:", "", 0},
        {":8080", "", 0},
        {"10.0.0.2:65536", "", 0},
        {"::1:9000", "", 0}, // an IPv6 address without brackets
        {"[10.0.0.2]:80", "", 0},
        {"relay.example:80", "", 0},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The trusted proxy is always given here, so the outcome depends on the value alone.
        auto r = relay::parseOptions(
            {"--dev-ca", "d", "--trusted-proxy", "10.0.0.1", "--plain-listen", c.value});
        if (*c.address == '\0') {
            EXPECT_TRUE(std::holds_alternative<std::string>(r));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Options>(r)) << std::get<std::string>(r);
        const auto& plain = std::get<Options>(r).plainListen;
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->address, boost::asio::ip::make_address(c.address));
        EXPECT_EQ(plain->port, c.port);
    }
    // A well-formed value is still refused without a trusted proxy, and the message must name the
    // option that is missing.
    auto untrusted = relay::parseOptions({"--dev-ca", "d", "--plain-listen", "10.0.0.2:8080"});
    ASSERT_TRUE(std::holds_alternative<std::string>(untrusted));
    EXPECT_NE(std::get<std::string>(untrusted).find("--trusted-proxy"), std::string::npos);
    EXPECT_FALSE(std::get<Options>(relay::parseOptions({"--dev-ca", "d"})).plainListen);
}

TEST(RelayOptions, aPrivateRelayAndTheLogFormatAreChosenByOption) {
    auto r = relay::parseOptions({"--dev-ca", "d", "--allow-create", "10.0.0.0/8",
                                  "--allow-create=2001:db8::/32", "--log-format", "json"});
    ASSERT_TRUE(std::holds_alternative<Options>(r)) << std::get<std::string>(r);
    const auto& o = std::get<Options>(r);
    ASSERT_EQ(o.limits.allowCreate.size(), 2u);
    EXPECT_EQ(o.limits.allowCreate[1].prefix, 32u);
    EXPECT_TRUE(o.jsonLog);
    const auto plain =
        std::get<Options>(relay::parseOptions({"--dev-ca", "d", "--log-format=text"}));
    EXPECT_TRUE(plain.limits.allowCreate.empty());
    EXPECT_FALSE(plain.jsonLog);
    // Format names are case-sensitive: "json" is taken above, "JSON" is not.
    for (const auto& bad :
         std::vector<std::vector<std::string>>{{"--allow-create", "10.0.0.1/8"}, // host bits set
                                               {"--allow-create", "example.org"},
                                               {"--log-format", "JSON"},
                                               {"--log-format", ""}}) {
        // Copied because the row is const; the certificate option goes in front, so that only the
        // row's own option can be at fault.
        auto args = bad;
        args.insert(args.begin(), {"--dev-ca", "d"});
        EXPECT_TRUE(std::holds_alternative<std::string>(relay::parseOptions(args))) << bad[1];
    }
}

TEST(RelayOptions, clusterOptionsAreKeptAsGiven) {
    auto r = relay::parseOptions(
        {"--dev-ca", "d", "--redis", "redis://10.0.0.5:6379/2", "--node-id", "eu-1"});
    ASSERT_TRUE(std::holds_alternative<Options>(r)) << std::get<std::string>(r);
    EXPECT_EQ(std::get<Options>(r).redis, "redis://10.0.0.5:6379/2");
    EXPECT_EQ(std::get<Options>(r).nodeId, "eu-1");

    // The longest ID allowed: 1 + 31 = 32 characters. Hyphens may fill everything after the first
    // character, but may not lead.
    auto longest = relay::parseOptions({"--dev-ca", "d", "--node-id", "0" + std::string(31, '-')});
    ASSERT_TRUE(std::holds_alternative<Options>(longest));

    auto byDefault = relay::parseOptions({"--dev-ca", "d"});
    ASSERT_TRUE(std::holds_alternative<Options>(byDefault));
    const auto& o = std::get<Options>(byDefault);
    EXPECT_TRUE(o.redis.empty());
    // The default can differ between machines, so no fixed value is expected; feeding it back
    // through the parser shows that it meets the rules for a given ID.
    auto again = relay::parseOptions({"--dev-ca", "d", "--node-id", o.nodeId});
    EXPECT_TRUE(std::holds_alternative<Options>(again))
        << "the default is a valid node ID: " << o.nodeId;
}

TEST(RelayOptions, theDefaultNodeIdComesFromTheHostName) {
    // Capitals become lower case, characters other than letters, digits and hyphens are dropped,
    // leading hyphens go and trailing ones stay, and the result is at most 32 long. "_-x" gives
    // "x": with the underscore gone the hyphen would lead, so it goes too. The two bytes of the
    // UTF-8 letter in "h\xc3\xb6st" are both dropped. When nothing usable is left, as with "...",
    // the ID is "relay".
    const std::pair<std::string, std::string> cases[] = {
        {"relay-7", "relay-7"},
        {"Relay-EU-7", "relay-eu-7"},
        {"node1.example.com", "node1examplecom"},
        {"my_host", "myhost"},
        {"--edge--", "edge--"},
        {"_-x", "x"},
        {std::string(40, 'A'), std::string(32, 'a')},
        {"h\xc3\xb6st", "hst"},
        {"", "relay"},
        {"...", "relay"},
    };
    for (const auto& [host, id] : cases)
        EXPECT_EQ(relay::nodeIdFromHostName(host), id) << host;
}

} // namespace
