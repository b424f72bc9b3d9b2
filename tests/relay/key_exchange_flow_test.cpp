// The key messages of end-to-end encryption (e2e/1) through the real
// ferrovane-relay over TLS on loopback, on a single relay and on a cluster whose
// two members sit on different nodes: the handshake answer announces the
// extension, each member gets exactly the other's values, a member that never
// takes part hears nothing of it, refusals pass nothing on, and no value reaches
// the log. A relay started --without-extensions is one built to the plain
// protocol.
#include "app/protocol.hpp"
#include "on_each_relay.hpp"
#include "peer.hpp"
#include "support/raw_ws_client.hpp"
#include "support/relay_process.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using relaytest::Peer;
using testsupport::countOf;

constexpr std::string_view kAnnounced = "\r\nFerrovane-Extensions: e2e/1, resume/1\r\n";

// The values of the header lines named `name` in any case (HAProxy sends names
// in lower case), as sent.
std::vector<std::string> headerValues(const std::string& answer, std::string_view name) {
    auto lower = [](std::string text) {
        for (char& ch : text)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return text;
    };
    std::vector<std::string> values;
    for (std::size_t at = answer.find("\r\n"); at != std::string::npos;) {
        const auto start = at + 2;
        at = answer.find("\r\n", start);
        const auto line = answer.substr(start, at == std::string::npos ? at : at - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos || lower(line.substr(0, colon)) != lower(std::string(name)))
            continue;
        const auto value = line.find_first_not_of(' ', colon + 1);
        values.push_back(value == std::string::npos ? "" : line.substr(value));
    }
    return values;
}

// A value as a client sends it: 43 base64url characters, different for each seed.
std::string value(unsigned seed) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (int i = 0; i < 43; ++i) {
        state = state * 1664525u + 1013904223u;
        out.push_back(alphabet[state >> 26]);
    }
    return out;
}

std::string commitOf(const std::string& id, const std::string& v) {
    return "e2eCommit " + id + " " + v;
}

std::string keyOf(const std::string& id, const std::string& v) {
    return "e2eKey " + id + " " + v;
}

class RelayKeys : public relaytest::OnEachRelay {
protected:
    void startRelay(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--log-rate", "100000", "--max-channels-per-address", "50"};
        args.insert(args.end(), extra.begin(), extra.end());
        start(std::move(args));
    }
    std::string at(std::size_t place) const { return relay().endpoint(place); }

    // The head of the answer to an upgrade on loopback `port`.
    static std::string upgradeAnswer(std::uint16_t port) {
        testsupport::RawTlsContext tls;
        testsupport::RawWsClient client(tls, "127.0.0.1", port);
        EXPECT_TRUE(client.ok()) << client.error();
        return client.upgradeAnswer();
    }
    // Where clients connect: each node, and on a cluster HAProxy in front of them.
    std::vector<std::uint16_t> entrances() const {
        const auto front = relay().downloadEndpoint();
        return {relay().process(0).port(), relay().process(1).port(),
                static_cast<std::uint16_t>(std::stoi(front.substr(front.rfind(':') + 1)))};
    }

    // `from` offers a small file: once `to` has heard of it, every message `from`
    // sent before it has been taken by the relay.
    static void syncThroughOffer(Peer& from, Peer& to, const std::string& id) {
        from.send(app::composeFileMetadata(id, 3, "text/plain", "sync.txt"));
        to.expect("Metadata ");
    }

    // Waits until the log holds `line` once more than `before` did.
    void waitForOneMore(const std::string& before, const std::string& line) const {
        EXPECT_TRUE(relay().waitForLog(line, relaytest::kWait, countOf(before, line) + 1))
            << "no further \"" << line << "\"";
    }

    // Not even a value's first twelve characters.
    void expectNoValueInLog(const std::vector<std::string>& values) const {
        const auto log = relay().log();
        for (const auto& v : values)
            EXPECT_EQ(log.find(v.substr(0, 12)), std::string::npos) << "the relay logged " << v;
    }

    // a closes the channel; b's next message must be "Closed": nothing else was
    // waiting for it.
    static void closeAndExpectNothingElse(Peer& a, Peer& b, const std::string& id) {
        a.send(app::composeCloseId(id));
        EXPECT_EQ(b.expect("Closed"), "Closed");
    }

    testsupport::TempDir dir_{"ferrovane-relay-keys"};
};

TEST_P(RelayKeys, theHandshakeAnswerAnnouncesTheExtensionUnlessTurnedOff) {
    startRelay();
    // The relay spells it as announced; what a proxy passes on has it once.
    for (std::size_t place : {0, 1}) {
        const auto answer = upgradeAnswer(relay().process(place).port());
        EXPECT_NE(answer.find(kAnnounced), std::string::npos) << answer;
    }
    for (const auto port : entrances()) {
        const auto answer = upgradeAnswer(port);
        EXPECT_EQ(headerValues(answer, "Ferrovane-Extensions"),
                  std::vector<std::string>{"e2e/1, resume/1"})
            << answer;
    }
    startRelay({"--without-extensions"});
    for (const auto port : entrances()) {
        const auto answer = upgradeAnswer(port);
        EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
        EXPECT_TRUE(headerValues(answer, "Ferrovane-Extensions").empty()) << answer;
    }
}

TEST_P(RelayKeys, eachMemberGetsExactlyTheOthersValuesInEitherOrder) {
    startRelay();
    std::vector<std::string> values;
    for (bool creatorFirst : {true, false}) {
        SCOPED_TRACE(creatorFirst ? "the creator goes first" : "the joiner goes first");
        Peer a(at(0)), b(at(1));
        const auto id = relaytest::establish(a, b);
        ASSERT_FALSE(id.empty());
        Peer& first = creatorFirst ? a : b;
        Peer& second = creatorFirst ? b : a;
        const unsigned seed = creatorFirst ? 10 : 20;
        const auto firstCommit = value(seed), secondCommit = value(seed + 1);
        const auto firstKey = value(seed + 2), secondKey = value(seed + 3);
        values.insert(values.end(), {firstCommit, secondCommit, firstKey, secondKey});

        // The first one's commitment is held until the second sends its own.
        first.send(commitOf(id, firstCommit));
        syncThroughOffer(first, second, id);
        second.send(commitOf(id, secondCommit));
        EXPECT_EQ(first.expect("E2eCommit "), "E2eCommit " + secondCommit);
        EXPECT_EQ(second.expect("E2eCommit "), "E2eCommit " + firstCommit);

        // The keys go the other way round.
        second.send(keyOf(id, secondKey));
        syncThroughOffer(second, first, id);
        first.send(keyOf(id, firstKey));
        EXPECT_EQ(first.expect("E2eKey "), "E2eKey " + secondKey);
        EXPECT_EQ(second.expect("E2eKey "), "E2eKey " + firstKey);

        closeAndExpectNothingElse(first, second, id);
    }
    expectNoValueInLog(values);
}

TEST_P(RelayKeys, aMemberThatNeverTakesPartHearsNothingOfItAndFilesMoveAsBefore) {
    startRelay();
    Peer a(at(0)), b(at(1));
    const auto id = relaytest::establish(a, b);
    ASSERT_FALSE(id.empty());
    const auto commit = value(1), key = value(2);
    a.send(commitOf(id, commit));
    a.send(keyOf(id, key));

    // Both ways, byte for byte, under the name offered: b's first message is the
    // offer, and a's the acceptance, as on a relay without the extension.
    const auto path = dir_.path() / "plain.bin";
    testsupport::writeFile(path, testsupport::randomBytes(300000, 7));
    for (bool fromA : {true, false}) {
        auto got = relaytest::deliver(relay().downloadEndpoint(), fromA ? a : b, fromA ? b : a, id,
                                      path.string(), "plain report.bin");
        EXPECT_TRUE(got.result.ok()) << got.result.failure.message();
        EXPECT_EQ(got.offeredName, "plain report.bin");
        EXPECT_EQ(got.sha256, testsupport::sha256FileHex(path.string()));
    }
    closeAndExpectNothingElse(a, b, id);

    // What the ended channel held is gone: in the next one, b's commitment waits
    // for a's new one.
    const auto next = relaytest::establish(a, b);
    ASSERT_FALSE(next.empty());
    const auto bCommit = value(3), aCommit = value(4);
    b.send(commitOf(next, bCommit));
    syncThroughOffer(b, a, next);
    a.send(commitOf(next, aCommit));
    EXPECT_EQ(b.expect("E2eCommit "), "E2eCommit " + aCommit);
    EXPECT_EQ(a.expect("E2eCommit "), "E2eCommit " + bCommit);
    closeAndExpectNothingElse(a, b, next);
    expectNoValueInLog({commit, key, bCommit, aCommit});
}

TEST_P(RelayKeys, refusedKeyMessagesAreLoggedByKindAndPassNothingOn) {
    startRelay();
    Peer a(at(0)), b(at(1)), c(at(2)), d(at(3)), stranger(at(4));
    const auto other = relaytest::establish(c, d);
    ASSERT_FALSE(other.empty());
    const auto pending = relaytest::askToJoin(a, b);
    ASSERT_FALSE(pending.id.empty());
    const auto& id = pending.id;

    // Every value sent, as sent, valid or not.
    std::vector<std::string> values;
    auto fresh = [&values] {
        values.push_back(value(100 + static_cast<unsigned>(values.size())));
        return values.back();
    };
    auto sent = [&values](std::string v) {
        values.push_back(v);
        return v;
    };
    const std::string what = "channel=" + id;
    struct Case {
        const char* why;
        Peer* from;
        std::string message;
        std::string logged;
    };
    // Before "Joined": the creator alone, the one asking to join.
    const std::vector<Case> early = {
        {"alone in it", &a, commitOf(id, fresh()), "refused e2eCommit for " + what + ": no peer"},
        {"asking to join", &b, commitOf(id, fresh()),
         "refused e2eCommit for " + what + ": not a member"},
    };
    auto run = [&](const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.why);
            const auto before = relay().log();
            c.from->send(c.message);
            waitForOneMore(before, c.logged);
        }
    };
    run(early);
    b.send(app::composePin(id, pending.pin));
    a.expect("Joined");
    b.expect("Joined");

    const auto aCommit = fresh(), bCommit = fresh(), aKey = fresh(), bKey = fresh();
    const std::string unknown = "refused unknown message from 127.0.0.1:";
    const std::vector<Case> cases = {
        {"another channel's member", &c, commitOf(id, fresh()),
         "refused e2eCommit for " + what + ": not a member"},
        {"a member naming another channel", &a, keyOf(other, fresh()),
         "refused e2eKey for channel=" + other + ": not a member"},
        {"in no channel", &stranger, commitOf(id, fresh()),
         "refused e2eCommit for " + what + ": not a member"},
        {"too short", &a, commitOf(id, sent(fresh().substr(1))), unknown},
        {"too long", &a, commitOf(id, sent(fresh() + "A")), unknown},
        {"padded", &a, keyOf(id, sent(fresh().substr(1) + "=")), unknown},
        {"base64, not base64url", &a, commitOf(id, sent(fresh().substr(1) + "+")), unknown},
        // A short ID would leave room for the value in a quoted message.
        {"malformed, short ID", &stranger, keyOf("x", sent(fresh().substr(2))), unknown},
        {"a key before the commitment", &b, keyOf(id, fresh()),
         "refused e2eKey for " + what + ": before its commitment"},
        {"the first commitment, taken", &a, commitOf(id, aCommit), ""},
        {"a second commitment", &a, commitOf(id, fresh()),
         "refused e2eCommit for " + what + ": a second one"},
    };
    for (const auto& c : cases) {
        if (c.logged.empty()) {
            c.from->send(c.message);
            continue;
        }
        SCOPED_TRACE(c.why);
        const auto before = relay().log();
        c.from->send(c.message);
        waitForOneMore(before, c.logged);
    }
    // A malformed one is quoted by its keyword alone.
    EXPECT_GE(countOf(relay().log(), ": \"e2eCommit\""), 3u);
    EXPECT_GE(countOf(relay().log(), ": \"e2eKey\""), 2u);

    // What was refused was never held: each gets the other's first valid values.
    b.send(commitOf(id, bCommit));
    EXPECT_EQ(a.expect("E2eCommit "), "E2eCommit " + bCommit);
    EXPECT_EQ(b.expect("E2eCommit "), "E2eCommit " + aCommit);
    a.send(keyOf(id, aKey));
    b.send(keyOf(id, bKey));
    EXPECT_EQ(a.expect("E2eKey "), "E2eKey " + bKey);
    EXPECT_EQ(b.expect("E2eKey "), "E2eKey " + aKey);
    {
        // Once handed over, a second key is refused as well.
        const auto before = relay().log();
        b.send(keyOf(id, fresh()));
        waitForOneMore(before, "refused e2eKey for " + what + ": a second one");
    }
    closeAndExpectNothingElse(a, b, id);
    closeAndExpectNothingElse(c, d, other);
    expectNoValueInLog(values);
}

TEST_P(RelayKeys, refusedKeyMessagesCountTowardsDroppingTheConnection) {
    startRelay();
    Peer stranger(at(0));
    // Past the relay's 32 refusals the connection ends.
    for (unsigned i = 0; i < 40; ++i) // the last writes fail: the relay has hung up
        (void)stranger.client().WriteMessage(commitOf("no-such-channel", value(i)));
    EXPECT_TRUE(stranger.waitClosed());
    EXPECT_TRUE(relay().waitForLog("too many refused messages"));
}

TEST_P(RelayKeys, aRelayWithoutExtensionsRefusesTheirMessagesAsUnknown) {
    startRelay({"--without-extensions"});
    Peer a(at(0)), b(at(1));
    const auto id = relaytest::establish(a, b);
    ASSERT_FALSE(id.empty());
    const auto commitA = value(1), commitB = value(2), keyA = value(3);
    const auto before = relay().log();
    a.send(commitOf(id, commitA));
    b.send(commitOf(id, commitB));
    a.send(keyOf(id, keyA));
    const std::string unknown = "refused unknown message from 127.0.0.1:";
    EXPECT_TRUE(relay().waitForLog(unknown, relaytest::kWait, countOf(before, unknown) + 3));

    const auto path = dir_.path() / "plain.txt";
    testsupport::writeFile(path, testsupport::randomBytes(720, 3));
    auto got = relaytest::deliver(relay().downloadEndpoint(), a, b, id, path.string(), "n.txt");
    EXPECT_TRUE(got.result.ok()) << got.result.failure.message();
    EXPECT_EQ(got.sha256, testsupport::sha256FileHex(path.string()));
    closeAndExpectNothingElse(b, a, id);
    expectNoValueInLog({commitA, commitB, keyA});
}

ON_EACH_RELAY(RelayKeys);

} // namespace
