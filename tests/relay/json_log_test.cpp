// The relay's log as JSON (--log-format json): a whole flow through the real relay
// (and a cluster's nodes), after which every line parses as one object with its
// time, level and event, the events of the flow carry their fields, text chosen
// by a hostile client stays inside its string, and nothing secret is written.
#include "app/protocol.hpp"
#include "on_each_relay.hpp"
#include "support/peer.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using relaytest::OnEachRelay;
using relaytest::Peer;

class JsonLog : public OnEachRelay {
protected:
    // Every line of every relay process's log, each parsed; a failure for a line
    // that does not parse or lacks what every line has.
    std::vector<json> lines() const {
        std::vector<json> out;
        const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d\d:\d\d|Z))");
        const std::size_t processes = isCluster() ? 2 : 1;
        for (std::size_t p = 0; p < processes; ++p) {
            std::istringstream log(relay().process(p).log());
            for (std::string line; std::getline(log, line);) {
                json j = json::parse(line, nullptr, false);
                EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
                if (j.is_discarded() || !j.is_object())
                    continue;
                EXPECT_TRUE(j.contains("time") && j["time"].is_string() &&
                            std::regex_match(j["time"].get<std::string>(), time))
                    << line;
                EXPECT_TRUE(j.contains("level") && j["level"].is_string()) << line;
                if (j.contains("level")) {
                    const auto level = j["level"].get<std::string>();
                    EXPECT_TRUE(level == "info" || level == "warning" || level == "error") << line;
                }
                EXPECT_TRUE(j.contains("event") && j["event"].is_string()) << line;
                out.push_back(std::move(j));
            }
        }
        return out;
    }

    static std::vector<json> named(const std::vector<json>& all, const std::string& event) {
        std::vector<json> out;
        for (const auto& j : all)
            if (j.value("event", "") == event)
                out.push_back(j);
        return out;
    }
};

TEST_P(JsonLog, aWholeFlowIsLoggedAsOneObjectPerLine) {
    start({"--log-format", "json", "--log-rate", "100000"});
    testsupport::TempDir dir("ferrovane-json-log");
    Peer a(relay().endpoint(0)), b(relay().endpoint(1));
    const auto pending = relaytest::askToJoin(a, b);
    ASSERT_FALSE(pending.id.empty());
    const std::string wrong = pending.pin == "0000" ? "1111" : "0000";
    b.send(app::composePin(pending.id, wrong));
    b.expect("AskPin");
    b.send(app::composePin(pending.id, pending.pin));
    a.expect("Joined");
    b.expect("Joined");

    // What a hostile client chooses: quotes, a line break, escapes, bytes that are
    // not UTF-8; from a third client, since a join would take a member elsewhere.
    Peer c(relay().endpoint(0));
    const std::string hostile = "x\"}\n{\"event\":\"f\xff\xfe\x01\\";
    c.send(hostile);
    c.send(app::composeJoinId("no\"such\nchannel\xc3"));
    c.expect("NoChannel");

    const std::string content = "FILE-CONTENT-MARKER " + testsupport::randomBytes(64 * 1024, 5);
    const auto path = dir.path() / "sample.bin";
    testsupport::writeFile(path, content);
    const auto d = relaytest::deliver(relay().downloadEndpoint(), a, b, pending.id, path.string(),
                                      "we\"ird\nname.bin", "text/plain");
    ASSERT_TRUE(d.result.ok()) << d.result.failure.message();
    EXPECT_TRUE(relay().waitForLog("\"event\":\"transfer_done\""));
    a.send(app::composeCloseId(pending.id));
    b.expect("Closed");
    EXPECT_TRUE(relay().waitForLog("\"event\":\"channel_closed\""));

    const auto all = lines();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(named(all, "f").empty()) << "a client forged an event";

    const auto created = named(all, "channel_created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["channel"], pending.id);
    EXPECT_EQ(created[0]["id_kind"], "words");
    EXPECT_TRUE(created[0]["client"].get<std::string>().starts_with("127.0.0.1:"));
    EXPECT_EQ(created[0]["level"], "info");

    const auto wrongPins = named(all, "wrong_pin");
    ASSERT_EQ(wrongPins.size(), 1u);
    EXPECT_EQ(wrongPins[0]["wrong"], 1);
    EXPECT_EQ(wrongPins[0]["attempts"], 3);
    EXPECT_EQ(wrongPins[0]["level"], "warning");
    EXPECT_EQ(wrongPins[0]["channel"], pending.id);

    EXPECT_EQ(named(all, "join_requested").size(), 1u);
    EXPECT_EQ(named(all, "joined").size(), 1u);
    const auto offers = named(all, "offer");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0]["size"], content.size());
    EXPECT_EQ(offers[0]["media_type"], "text/plain");
    EXPECT_EQ(named(all, "accepted").size(), 1u);
    const auto started = named(all, "download_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["size"], content.size());
    const auto done = named(all, "transfer_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["bytes"], content.size());
    EXPECT_TRUE(done[0]["duration_ms"].is_number_integer());
    const auto closed = named(all, "channel_closed");
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed.back()["channel"], pending.id);
    EXPECT_TRUE(closed.back()["reason"].get<std::string>().starts_with("closed by 127.0.0.1:"));
    EXPECT_GE(named(all, "websocket_open").size(), 3u);
    EXPECT_GE(named(all, "connect").size(), 4u); // three WebSockets and the download
    EXPECT_EQ(named(all, "listening").size(), isCluster() ? 2u : 1u);

    // The hostile message, whole within its string, each byte that is not UTF-8
    // one U+FFFD.
    const auto unknown = named(all, "unknown_message_refused");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0]["message"].get<std::string>(),
              "x\"}\n{\"event\":\"f\xef\xbf\xbd\xef\xbf\xbd\x01\\")
        << unknown[0].dump();
    const auto refused = named(all, "message_refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["refused"], "joinID for unknown channel=no\"such\\x0Achannel\\xC3");

    // Nothing secret: no PIN, no download key, no file content.
    for (const auto& j : all) {
        const auto text = j.dump();
        EXPECT_EQ(text.find(d.key), std::string::npos) << text;
        EXPECT_EQ(text.find("FILE-CONTENT-MARKER"), std::string::npos) << text;
        EXPECT_FALSE(j.contains("pin")) << text;
        for (const auto& [key, value] : j.items()) {
            if (value.is_string()) {
                EXPECT_NE(value.get<std::string>(), pending.pin) << key;
            }
        }
    }
}

// Past its address's share, the lines left out are reported by an event of
// their own, with their count.
TEST_P(JsonLog, theReportOfLeftOutLinesIsAnEvent) {
    start({"--log-format", "json", "--log-rate", "1"});
    Peer a(relay().endpoint(0));
    for (int i = 0; i < 20; ++i)
        a.send("unknown" + std::to_string(i));
    ASSERT_TRUE(relay().waitForLog("\"event\":\"log_lines_left_out\""));
    const auto left = named(lines(), "log_lines_left_out");
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left[0]["level"], "warning");
    EXPECT_EQ(left[0]["address"], "127.0.0.1");
    EXPECT_GE(left[0]["count"].get<int>(), 1);
}

ON_EACH_RELAY(JsonLog);

} // namespace
