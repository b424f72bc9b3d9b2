// A private relay (--allow-create): only clients from the given networks create
// channels; a client from anywhere else is answered "Closed" for a create, and
// still joins with an ID and PIN and downloads what it is offered. Run on a single
// relay and on a cluster, whose nodes decide alike.
#include "app/protocol.hpp"
#include "on_each_relay.hpp"
#include "support/bound_client.hpp"
#include "support/peer.hpp"
#include "support/relay_process.hpp"
#include "support/sample_bytes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using relaytest::OnEachRelay;
using relaytest::Peer;
using testsupport::BoundClient;
using testsupport::countOf;
using testsupport::RelayProcess;

constexpr std::chrono::milliseconds kWait = 60s;

class PrivateRelay : public OnEachRelay {};

// 127.0.0.2 is inside the allowed networks; the Peer, from 127.0.0.1, is outside.
TEST_P(PrivateRelay, outsidersCannotCreateButJoinAndDownload) {
    start({"--allow-create", "127.0.0.2/31", "--allow-create", "2001:db8::/32", "--log-rate",
           "100000"});
    BoundClient inside("127.0.0.2", relay().process(0).port());
    ASSERT_TRUE(inside.startTls(kWait));
    ASSERT_TRUE(inside.openWebSocket(kWait));
    Peer outside(relay().endpoint(1));

    for (const auto& create :
         {app::composeCreateShortId(), app::composeCreateId(), app::composeCreateShortId()}) {
        outside.send(create);
        outside.expect("Closed");
    }

    inside.send(app::composeCreateShortId());
    const auto created = inside.next(kWait);
    ASSERT_TRUE(created && created->starts_with("Created ")) << created.value_or("(nothing)");
    const auto id = app::createdChannelId(*created);
    outside.send(app::composeJoinId(id));
    outside.expect("AskPin");
    const auto ask = inside.next(kWait);
    ASSERT_TRUE(ask);
    const auto askJoin = app::parseAskJoin(*ask);
    ASSERT_TRUE(askJoin) << *ask;
    EXPECT_EQ(askJoin->peerAddress, "127.0.0.1");
    outside.send(app::composePin(id, askJoin->pin));
    outside.expect("Joined");
    EXPECT_EQ(inside.next(kWait).value_or("(nothing)").substr(0, 6), "Joined");

    const auto bytes = testsupport::randomBytes(200 * 1024 + 3, 29);
    const auto d = relaytest::deliverFromBound(relay().downloadEndpoint(), inside, outside, id,
                                               bytes, "private.bin");
    EXPECT_TRUE(d.result.ok()) << d.result.failure.message();
    EXPECT_EQ(d.sha256, testsupport::sha256Hex(bytes));

    // Three refusals, one line: once a minute per address.
    const auto log = relay().log();
    EXPECT_EQ(countOf(log, "refused create from 127.0.0.1:"), 1u) << log;
    EXPECT_EQ(countOf(log, "refused create from 127.0.0.2:"), 0u);
}

ON_EACH_RELAY(PrivateRelay);

// Which clients may create, on one relay listening on IPv6 and IPv4 at once:
// each configuration from an IPv4 and an IPv6 client.
TEST(PrivateRelayAddresses, theClientsAddressDecidesForIPv4AndIPv6) {
    struct Case {
        std::vector<std::string> allow;
        bool v4Creates;
        bool v6Creates;
    };
    const Case cases[] = {
        {{"--allow-create", "127.0.0.0/8"}, true, false},
        {{"--allow-create", "::1"}, false, true},
        {{"--allow-create", "10.0.0.0/8", "--allow-create", "::/127"}, false, true},
        {{"--allow-create", "::ffff:127.0.0.1/128", "--allow-create", "fe80::/10"}, true, false},
        {{"--allow-create", "192.0.2.0/24", "--allow-create", "2001:db8::/32"}, false, false},
        {{}, true, true},
    };
    for (const auto& c : cases) {
        auto args = c.allow;
        args.insert(args.end(), {"--listen", "::"});
        RelayProcess relay(FERROVANE_RELAY_BINARY, args);
        testsupport::TrustCa trust(relay.caFile());
        const std::string port = std::to_string(relay.port());
        for (const auto& [endpoint, creates] : {std::pair{"127.0.0.1:" + port, c.v4Creates},
                                                std::pair{"[::1]:" + port, c.v6Creates}}) {
            SCOPED_TRACE((c.allow.empty() ? std::string("no --allow-create") : c.allow[1]) +
                         " from " + endpoint);
            Peer peer(endpoint);
            peer.send(app::composeCreateShortId());
            peer.expect(creates ? "Created " : "Closed");
        }
    }
}

} // namespace
