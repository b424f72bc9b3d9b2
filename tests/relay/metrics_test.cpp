// The relay's metrics, read the way an operator's monitoring reads them: the
// real relay (and a real two-node cluster) with --metrics, scraped over plain
// HTTP, checked with promtool, and scraped by a real Prometheus server whose
// query API must give back the counts of a known sequence of transfers. The
// sample dashboard and scrape configuration in relay/deploy are checked too.
#include "app/download.hpp"
#include "app/protocol.hpp"
#include "app/url.hpp"
#include "relay/metrics_server.hpp"
#include "relay/options.hpp"
#include "support/child_process.hpp"
#include "support/dev_certs.hpp"
#include "support/exposition.hpp"
#include "support/peer.hpp"
#include "support/plain_http.hpp"
#include "support/prometheus_process.hpp"
#include "support/relay_cluster.hpp"
#include "support/relay_metrics.hpp"
#include "support/relay_process.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <boost/json.hpp>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace {

using relaytest::Peer;
using testsupport::Exposition;
using testsupport::RelayProcess;
using testsupport::TempDir;

const std::filesystem::path kRelay = FERROVANE_RELAY_BINARY;
const std::filesystem::path kDeploy = FERROVANE_DEPLOY_DIR;
// An upper bound for waiting, not a delay: the loops that use it end as soon as their condition
// holds.
constexpr auto kLimit = std::chrono::seconds(60);

using testsupport::metricsPort;

// A bad status is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The body is returned even then, so callers carry on with whatever came back.
std::string scrapeText(unsigned short port) {
    const auto answer = testsupport::plainGet(port, "/metrics");
    EXPECT_EQ(answer.status, 200) << answer.headers;
    return answer.body;
}

// Scrapes until every series in `expected` has its value; the last scrape.
Exposition scrapeUntil(unsigned short port, const std::map<std::string, double>& expected) {
    // On timeout the last scrape is returned without recording a failure, so callers must compare
    // the values themselves. The steady clock keeps the limit independent of changes to the system
    // time.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
        auto e = testsupport::parseExposition(scrapeText(port));
        bool all = true;
        // A series that is absent compares unequal to any number, so an expected 0 also demands
        // that the series is served at all.
        for (const auto& [series, value] : expected)
            all = all && e.value(series) == value;
        if (all || std::chrono::steady_clock::now() > deadline)
            return e;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The result differs from the argument for every input: "000000" gives "111111", and anything else
// gives "000000", which it is not.
std::string otherPin(const std::string& pin) {
    return pin == "000000" ? "111111" : "000000";
}

// What knownTraffic leaves behind, as counted by one relay.
const std::map<std::string, double> kAfterTraffic{
    {"ferrovane_relay_transfers_started_total", 3},
    {"ferrovane_relay_transfers_completed_total", 2},
    {"ferrovane_relay_transfers_failed_total{reason=\"channel_closed\"}", 1},
    {"ferrovane_relay_transfers_failed_total{reason=\"stalled\"}", 0},
    {"ferrovane_relay_transfers_failed_total{reason=\"download_lost\"}", 0},
    {"ferrovane_relay_relayed_bytes_total", 301000},
    {"ferrovane_relay_pin_failures_total", 1},
    {"ferrovane_relay_refusals_total{reason=\"not_found\"}", 1},
    {"ferrovane_relay_refusals_total{reason=\"message\"}", 1},
    {"ferrovane_relay_refusals_total{reason=\"connection_limit\"}", 0},
    {"ferrovane_relay_evictions_total", 0},
    {"ferrovane_relay_descriptor_shortages_total", 0},
    {"ferrovane_relay_transfer_size_bytes_count", 2},
    {"ferrovane_relay_transfer_size_bytes_sum", 301000},
    {"ferrovane_relay_transfer_size_bytes_bucket{le=\"1024\"}", 1},
    {"ferrovane_relay_transfer_size_bytes_bucket{le=\"65536\"}", 1},
    {"ferrovane_relay_transfer_size_bytes_bucket{le=\"1048576\"}", 2},
    {"ferrovane_relay_transfer_size_bytes_bucket{le=\"+Inf\"}", 2},
    {"ferrovane_relay_transfer_duration_seconds_count", 2},
    {"ferrovane_relay_channels", 0},
    {"ferrovane_relay_websockets", 2},
    {"ferrovane_relay_connections", 2},
};

// A known sequence through the relay at `endpoint`, with the two members kept
// connected: a wrong PIN, then the right one; two files delivered (1000 and
// 300000 bytes); a third accepted and then cut by the channel's close; that close
// sent again (refused: not a member); a download of a key nobody was given (404).
void knownTraffic(const std::string& endpoint, Peer& a, Peer& b, const TempDir& dir) {
    // The counts this leaves are written down in kAfterTraffic and again in the Prometheus test; a
    // step added or removed here has to be carried over to both.
    auto join = relaytest::askToJoin(a, b);
    // A failed ASSERT leaves only this helper. The calling test goes on and then reports the
    // counts that are missing.
    ASSERT_FALSE(join.id.empty());
    b.send(app::composePin(join.id, otherPin(join.pin)));
    // Waiting for the new question shows that the wrong PIN has been judged before the right one
    // is sent. This is the one counted PIN failure.
    b.expect("AskPin");
    b.send(app::composePin(join.id, join.pin));
    a.expect("Joined");
    b.expect("Joined");
    // The two sizes fall into different histogram buckets: 1000 is within 1024, while 300000 is
    // above 65536 and within 1048576. Buckets are cumulative, so the first two expect 1 and the
    // later ones 2. Together the files give the 301000 relayed bytes.
    for (std::size_t size : {1000u, 300000u}) {
        const auto path = dir / ("file-" + std::to_string(size));
        testsupport::writeFile(path, testsupport::randomBytes(size, static_cast<unsigned>(size)));
        const auto d = relaytest::deliver(endpoint, a, b, join.id, path.string(), "data.bin");
        ASSERT_TRUE(d.result.ok()) << d.result.failure.message();
        ASSERT_EQ(d.result.bytesWritten, size);
    }
    // No data is ever sent for this offer. It raises the started count to 3 and the channel_closed
    // failures to 1, but leaves the byte count and both histograms at two transfers.
    a.send(app::composeFileMetadata(join.id, 5000, "application/octet-stream", "late.bin"));
    b.expect("Metadata ");
    b.send(app::composeFileAccepted(join.id));
    // The close must come after the acceptance has reached the sender; otherwise there might be no
    // started transfer for it to cut.
    a.expect("Accepted");
    a.send(app::composeCloseId(join.id));
    // Once the other member has been told, the channel is gone, so the repeated close is certain
    // to be refused. It accounts for the single refusal with the reason "message".
    b.expect("Closed");
    a.send(app::composeCloseId(join.id));
    const auto missing =
        app::download(app::downloadUrl(endpoint, "00000000000000000000000000000000", "nothing.bin"),
                      [](std::string_view) { return true; });
    // This refusal is the one counted as not_found. It has no effect on the started transfers.
    EXPECT_EQ(missing.httpStatus, 404);
}

// --- the option ---

TEST(MetricsOption, takesAnAddressAndAPortOfItsOwn) {
    // Only literal addresses are taken, never host names, and IPv6 needs its brackets because its
    // own colons would hide where the port begins. Port 0 is valid and is what the tests below
    // use; 65536 is one more than 16 bits can hold.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"127.0.0.1:9470", true},   {"[::1]:9470", true},       {"0.0.0.0:0", true},
        {"localhost:9470", false},  {"::1:9470", false},        {"127.0.0.1", false},
        {"127.0.0.1:65536", false}, {":9470", false},           {"[::1]", false},
        {"127.0.0.1:94x0", false},  {"[127.0.0.1:9470", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(relay::parseListenEndpoint(c.text).has_value(), c.valid);
    }
    const std::vector<std::string> base{"--dev-ca", "/tmp/x"};
    // Puts the common arguments in front of the ones under test, so the cases differ only in what
    // they add.
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), base.begin(), base.end());
        return relay::parseOptions(more);
    };
    // parseOptions returns either the options or a string; the string alternative is how a refused
    // command line shows here.
    const auto off = with({});
    ASSERT_TRUE(std::holds_alternative<relay::Options>(off));
    EXPECT_FALSE(std::get<relay::Options>(off).metrics) << "off by default";
    // No --port is given, so this clashes with the default port; the next check does the same with
    // a port chosen explicitly.
    EXPECT_TRUE(std::holds_alternative<std::string>(with({"--metrics", "127.0.0.1:443"})))
        << "never the TLS port";
    EXPECT_TRUE(std::holds_alternative<std::string>(
        with({"--port", "9470", "--metrics", "127.0.0.1:9470"})));
    // Also covers the spelling with an equals sign, where the option and its value are one
    // argument.
    const auto on = with({"--metrics=127.0.0.1:9470"});
    ASSERT_TRUE(std::holds_alternative<relay::Options>(on));
    EXPECT_EQ(std::get<relay::Options>(on).metrics->port(), 9470);
}

// --- a single relay, scraped directly ---

class RelayMetrics : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, so runs side by side do not collide. The port
    // actually taken is asked from the running relay afterwards, and 0 from metricsPort is treated
    // as failure. The certificate is trusted only after the start, because its file name comes
    // from the relay object.
    void SetUp() override {
        relay_.emplace(
            kRelay, std::vector<std::string>{"--metrics", "127.0.0.1:0", "--log-rate", "100000"});
        trust_.emplace(relay_->caFile());
        port_ = metricsPort(*relay_);
        ASSERT_NE(port_, 0) << relay_->log();
    }
    // Runs even if SetUp failed before the relay existed, hence the check for an empty optional.
    // The relay is stopped before HasFailure is asked, so a bad exit status alone is enough to get
    // the log printed.
    void TearDown() override {
        if (!relay_)
            return;
        // A clean stop: under the sanitizers a report makes it fail.
        EXPECT_EQ(relay_->stop(), 0);
        if (HasFailure())
            std::cerr << "relay log:\n" << relay_->logOfEveryRun() << "\n";
    }
    // Optional, because the relay is started in SetUp rather than in a constructor. Members are
    // destroyed in reverse order, so the trust in its certificate ends before the relay object
    // does.
    std::optional<RelayProcess> relay_;
    std::optional<testsupport::TrustCa> trust_;
    unsigned short port_ = 0;
    TempDir dir_{"ferrovane-metrics"};
};

TEST_F(RelayMetrics, aScrapeAfterTrafficHoldsItsCountsAndPassesPromtool) {
    // Both peers have to outlive the scrapes: the gauges for websockets and connections expect 2,
    // and those are these two.
    Peer a(relay_->endpoint()), b(relay_->endpoint());
    knownTraffic(relay_->endpoint(), a, b, dir_);
    // Gauges and counters may settle shortly after the client has seen its last answer; the
    // connections gauge, for one, reaches 2 only when the download connections have ended. So this
    // polls first and compares once afterwards, which names each series that is off.
    const auto e = scrapeUntil(port_, kAfterTraffic);
    for (const auto& [series, value] : kAfterTraffic)
        EXPECT_EQ(e.value(series), value) << series;

    const auto text = scrapeText(port_);
    const auto check = testsupport::promtoolCheckMetrics(text);
    EXPECT_EQ(check.status, 0) << check.output << "\n" << text;
    EXPECT_EQ(check.output, "") << "promtool's lint has remarks";
    // Nothing that names a client: no address, port or channel.
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(text.find(std::to_string(relay_->port())), std::string::npos);
    // Captures the label name right behind each opening brace. A single relay may use "reason" and
    // the histograms' "le"; a new label has to be added here deliberately.
    static const std::regex label(R"(\{([a-z]+)=)");
    for (std::sregex_iterator it(text.begin(), text.end(), label), end; it != end; ++it)
        EXPECT_TRUE((*it)[1] == "reason" || (*it)[1] == "le") << (*it)[1];
}

TEST_F(RelayMetrics, answersOnlyGetMetricsAndBoundsEachRequest) {
    // The oversized row exceeds 8 KiB (8192 bytes) with its padding of 9000 alone. The last row
    // passes its length of 15 explicitly because it contains a NUL byte, at which a plain C string
    // would end.
    const struct {
        const char* what;
        std::string request;
        int status; // 0: closed without an answer
    } cases[] = {
        {"the metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", 200},
        {"another path", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"a longer path", "GET /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"a download's path", "GET /download/k/n HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"another method", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404},
        {"a header past 8 KiB",
         "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n", 0},
        {"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = testsupport::plainExchange(port_, c.request);
        EXPECT_EQ(answer.status, c.status) << answer.headers;
        // Version 0.0.4 names the Prometheus text format, which tells the scraper how to read the
        // body. Error answers are not held to it.
        if (c.status == 200) {
            EXPECT_NE(answer.headers.find("Content-Type: text/plain; version=0.0.4"),
                      std::string::npos);
        }
    }
    // The TLS port serves no metrics in plain text.
    EXPECT_EQ(testsupport::plainGet(relay_->port(), "/metrics").status, 0);
}

TEST_F(RelayMetrics, aConnectionThatSendsNothingDoesNotHoldTheListener) {
    // More silent connections than the listener serves at once: the scrape after
    // them is still answered, since those past the bound are closed at accept.
    std::vector<int> silent;
    // Each connect succeeds even if the listener closes the connection right afterwards, since the
    // system completes the handshake on its own. The assertion therefore says nothing about which
    // of the 20 are being held.
    for (int i = 0; i < 20; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        silent.push_back(fd);
    }
    // The listener closes the ones past its bound; each held one ends at its time
    // limit. Either way a scrape gets through within the limit.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    int status = 0;
    // A try may be closed without an answer while the listener is full, which gives status 0 and
    // leads to another. Each is limited to two seconds so that one stuck try cannot use up the
    // whole time.
    while (status != 200 && std::chrono::steady_clock::now() < deadline)
        status = testsupport::plainExchange(port_, "GET /metrics HTTP/1.0\r\n\r\n",
                                            std::chrono::seconds(2))
                     .status;
    EXPECT_EQ(status, 200);
    // Closed only now: had they been closed earlier, their places would have become free by
    // themselves and the scrape would prove nothing.
    for (int fd : silent)
        ::close(fd);
}

// --- a real Prometheus scraping the relay ---

TEST_F(RelayMetrics, aRealPrometheusReadsBackTheCountsOfKnownTransfers) {
    if (!testsupport::PrometheusServer::available())
        GTEST_SKIP() << "prometheus is not installed";
    // Scraping every second makes new counts visible soon. The timeout is lowered along with it,
    // since Prometheus does not accept one longer than the interval.
    testsupport::PrometheusServer prometheus(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: ferrovane-relay\n    static_configs:\n"
        "      - targets: ['127.0.0.1:" +
        std::to_string(port_) + "']\n");
    // Builds a predicate for waitFor. The wanted number is captured by value because the call that
    // made it is over by the time it runs; a query without a result never equals it.
    auto is = [](double want) { return [want](std::optional<double> v) { return v == want; }; };
    // The target must be up and the completed count must read 0 before any traffic, so the later
    // values can only come from the transfers that follow.
    EXPECT_EQ(prometheus.waitFor("up{job=\"ferrovane-relay\"}", is(1)), 1) << prometheus.log();
    EXPECT_EQ(prometheus.waitFor("ferrovane_relay_transfers_completed_total", is(0)), 0);

    Peer a(relay_->endpoint()), b(relay_->endpoint());
    knownTraffic(relay_->endpoint(), a, b, dir_);
    // The sum adds the failures over all reasons, 1 + 0 + 0, and so would also reveal a failure
    // filed under a second reason. The websockets stay at 2 because both peers are still
    // connected.
    const struct {
        const char* query;
        double value;
    } expected[] = {
        {"ferrovane_relay_transfers_started_total", 3},
        {"ferrovane_relay_transfers_completed_total", 2},
        {"sum(ferrovane_relay_transfers_failed_total)", 1},
        {"ferrovane_relay_transfers_failed_total{reason=\"channel_closed\"}", 1},
        {"ferrovane_relay_relayed_bytes_total", 301000},
        {"ferrovane_relay_pin_failures_total", 1},
        {"ferrovane_relay_refusals_total{reason=\"not_found\"}", 1},
        {"ferrovane_relay_transfer_size_bytes_count", 2},
        {"ferrovane_relay_transfer_size_bytes_bucket{le=\"1024\"}", 1},
        {"ferrovane_relay_transfer_duration_seconds_count", 2},
        {"ferrovane_relay_websockets", 2},
        {"ferrovane_relay_channels", 0},
    };
    for (const auto& [query, value] : expected)
        EXPECT_EQ(prometheus.waitFor(query, is(value)), value) << query;
}

// Starts no server: promtool only reads the file and its exit status decides.
TEST(DeployFiles, theScrapeConfigurationPassesPromtool) {
    if (!testsupport::PrometheusServer::available())
        GTEST_SKIP() << "prometheus is not installed";
    const auto check = testsupport::promtoolCheckConfig((kDeploy / "prometheus.yml").string());
    EXPECT_EQ(check.status, 0) << check.output;
}

// --- a cluster: Redis and the nodes' heartbeats ---

class ClusterMetrics : public ::testing::Test {
protected:
    // Both nodes run on one machine with the same arguments, so each needs port 0 to get a port of
    // its own. After a skip the test body does not run but TearDown still does, with the cluster
    // left empty.
    void SetUp() override {
        if (!testsupport::RelayCluster::available())
            GTEST_SKIP() << "redis-server or haproxy is not installed";
        cluster_.emplace(kRelay, FERROVANE_HAPROXY_CFG,
                         testsupport::RelayCluster::Options{
                             .nodes = 2, .nodeArgs = {"--metrics", "127.0.0.1:0"}});
        trust_.emplace(cluster_->caBundle());
        for (std::size_t i = 0; i < cluster_->size(); ++i) {
            // Kept in node order: ports_[i] belongs to node i, and scrapeNodeUntil relies on it.
            ports_.push_back(metricsPort(cluster_->node(i)));
            ASSERT_NE(ports_.back(), 0);
        }
    }
    void TearDown() override {
        if (!cluster_)
            return;
        // Every node is stopped and checked, even if an earlier one exits badly. This comes before
        // HasFailure for the same reason as with the single relay.
        for (std::size_t i = 0; i < cluster_->size(); ++i)
            EXPECT_EQ(cluster_->node(i).stop(), 0) << "node " << i;
        if (HasFailure())
            std::cerr << cluster_->logs() << "\n";
    }
    // Scrapes node `i` until `accepts` takes the scrape or the limit passes.
    Exposition scrapeNodeUntil(std::size_t i,
                               const std::function<bool(const Exposition&)>& accepts) {
        // Takes a condition instead of exact values because heartbeat ages change between scrapes.
        // As with scrapeUntil, a timeout only returns the last scrape, so each caller checks the
        // result again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            auto e = testsupport::parseExposition(scrapeText(ports_[i]));
            if (accepts(e) || std::chrono::steady_clock::now() > deadline)
                return e;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::optional<testsupport::RelayCluster> cluster_;
    std::optional<testsupport::TrustCa> trust_;
    std::vector<unsigned short> ports_;
};

// Spells the series exactly as it stands in the scrape, label and quotes included, since that text
// is the key it is looked up by.
std::string heartbeat(const std::string& node) {
    return "ferrovane_relay_node_heartbeat_age_seconds{node=\"" + node + "\"}";
}

TEST_F(ClusterMetrics, redisReachabilityAndEveryNodesHeartbeatAreServed) {
    // A missing heartbeat counts as 99 seconds old and so fails the test for freshness. While
    // Redis is down the default is 0 instead, which fails the test for age. Either way an absent
    // series cannot pass.
    auto upWithFreshBeats = [](const Exposition& e) {
        return e.value("ferrovane_relay_redis_up") == 1 &&
               e.value(heartbeat("n1")).value_or(99) < 2.5 &&
               e.value(heartbeat("n2")).value_or(99) < 2.5;
    };
    // Both nodes are asked for both heartbeats, so each must report the other's beat and not just
    // its own.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto e = scrapeNodeUntil(i, upWithFreshBeats);
        EXPECT_EQ(e.value("ferrovane_relay_redis_up"), 1);
        EXPECT_LT(e.value(heartbeat("n1")).value_or(99), 2.5);
        EXPECT_LT(e.value(heartbeat("n2")).value_or(99), 2.5);
        // Repeated for a node because it serves the Redis and heartbeat families that a single
        // relay does not.
        const auto check = testsupport::promtoolCheckMetrics(scrapeText(ports_[i]));
        EXPECT_EQ(check.status, 0) << check.output;
    }

    // A wrong PIN from a joiner on the second node, judged in Redis, counts there.
    {
        // The two members sit on different nodes, so the PIN check has to go through what the
        // nodes share. The block ends both connections before Redis is stopped below.
        Peer creator(cluster_->node(0).endpoint()), joiner(cluster_->node(1).endpoint());
        const auto join = relaytest::askToJoin(creator, joiner);
        ASSERT_FALSE(join.id.empty());
        joiner.send(app::composePin(join.id, otherPin(join.pin)));
        joiner.expect("AskPin");
        EXPECT_EQ(scrapeNodeUntil(1,
                                  [](const Exposition& e) {
                                      return e.value("ferrovane_relay_pin_failures_total") == 1;
                                  })
                      .value("ferrovane_relay_pin_failures_total"),
                  1);
        // The creator is still connected to the first node, whose gauge must therefore hold its
        // channel; the wrong PIN has not closed it.
        EXPECT_EQ(
            scrapeNodeUntil(
                0, [](const Exposition& e) { return e.value("ferrovane_relay_channels") == 1; })
                .value("ferrovane_relay_channels"),
            1);
    }

    // Redis gone: each node says so, and the beats it last read grow old.
    cluster_->redis().stop();
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // The ages must pass 3 seconds, clear of the 2.5 that still counts as fresh, so no scrape
        // can satisfy both conditions. This takes a while after the stop, as the last beats first
        // have to grow old.
        const auto e = scrapeNodeUntil(i, [](const Exposition& s) {
            return s.value("ferrovane_relay_redis_up") == 0 &&
                   s.value(heartbeat("n1")).value_or(0) > 3 &&
                   s.value(heartbeat("n2")).value_or(0) > 3;
        });
        EXPECT_EQ(e.value("ferrovane_relay_redis_up"), 0);
        EXPECT_GT(e.value(heartbeat("n1")).value_or(0), 3);
        EXPECT_GT(e.value(heartbeat("n2")).value_or(0), 3);
    }
    // The nodes are not restarted with it: they have to find Redis again on their own and resume
    // their beats.
    cluster_->redis().restart();
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(upWithFreshBeats(scrapeNodeUntil(i, upWithFreshBeats)));
    }
}

// The sample dashboard parses, and every metric its queries name is one a node
// serves (a node serves every family a single relay does, and the cluster's).
TEST_F(ClusterMetrics, theSampleDashboardNamesOnlyMetricsTheRelayServes) {
    const auto served = testsupport::parseExposition(scrapeText(ports_[0])).families;
    boost::system::error_code ec;
    // With an error code a broken file becomes a test failure with a message instead of an
    // exception.
    const auto dashboard =
        boost::json::parse(testsupport::readFile(kDeploy / "grafana-dashboard.json"), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(dashboard.is_object());
    std::vector<std::string> expressions;
    // A std::function, because a lambda cannot call itself by name. It gathers the strings under
    // "expr" and "query" at any depth, so panels nested in rows are found too, and it does nothing
    // for plain values.
    std::function<void(const boost::json::value&)> walk = [&](const boost::json::value& v) {
        if (v.is_object()) {
            for (const auto& [key, inner] : v.as_object()) {
                if ((key == "expr" || key == "query") && inner.is_string())
                    expressions.emplace_back(inner.as_string());
                walk(inner);
            }
        } else if (v.is_array()) {
            for (const auto& inner : v.as_array())
                walk(inner);
        }
    };
    walk(dashboard);
    ASSERT_GE(expressions.size(), 8u) << "a panel for each kind of metric";
    // Picks the metric names out of a whole query, leaving functions, labels and time ranges
    // behind.
    static const std::regex name(R"(ferrovane_[a-z_]+)");
    static const std::regex histogramPart(R"(_(bucket|sum|count)$)");
    std::set<std::string> named;
    for (const auto& expression : expressions) {
        for (std::sregex_iterator it(expression.begin(), expression.end(), name), end; it != end;
             ++it) {
            auto family = it->str();
            // A histogram is served as one family but queried by its parts:
            // "ferrovane_relay_transfer_size_bytes_bucket" is looked up as
            // "ferrovane_relay_transfer_size_bytes". The ending is removed only if the full name
            // is unknown, so a family that really ends in "_count" would keep its name.
            if (!served.count(family))
                family = std::regex_replace(family, histogramPart, "");
            EXPECT_TRUE(served.count(family)) << it->str() << " in " << expression;
            named.insert(family);
        }
    }
    // Equality works in both directions: a metric added to the relay fails here until the
    // dashboard shows it.
    EXPECT_EQ(named, served) << "every metric has a panel";
}

} // namespace
