// ferrovane-relay: parses the command line, prepares TLS (or a development
// CA), listens, and runs the relay on a pool of threads until SIGINT or
// SIGTERM, or until its connections have ended after SIGQUIT. SIGHUP reads the
// certificate and key again. Exit status 0 after a signal, 2 for a bad option,
// an unusable certificate or a port that cannot be had.
//
// The threads, and what runs on them:
// - main: the start-up below, then one of the I/O threads (IoPool::run), then, after
//   the pool stops, the cluster's last Redis work (IoPool::finish) and the way out.
// - the I/O threads (IoPool, one io_context each, --threads or one per core): all
//   the rest, each piece on a strand of its own, never on a thread of its own:
//   - the server's strand (on the first context): both accept loops, the retries
//     after a descriptor shortage, the sweep of the channels' time limits, drain
//     and stop;
//   - one strand per connection, on the context it was given in turn at accept:
//     its TLS handshake and request (HttpSession), then its WebSocket session
//     (WsSession) or its download (DownloadSession). A download first moves its
//     socket to the context of the upload it streams, so that both sides of a
//     transfer run on one thread;
//   - cluster mode: the Redis client's strand (on the first context): every Redis
//     reply, the node's events from its stream (ClusterHub::onEvent), the checks
//     after an outage, and the heartbeat timer;
//   - the signal strand (on the first context, below): SIGHUP's reload, SIGQUIT's
//     drain and SIGINT/SIGTERM's stop, and the wait for sessions to end;
//   - the metrics listener's strand (--metrics, on the first context): scrapes.
// What crosses between them, and how:
// - the channels (Hub, or ClusterHub), called from the session strands, the sweep
//   and the Redis strand: one mutex (HubLock) guards their state, and whatever they
//   send or fail is collected in an Outbox and carried out once it is released;
//   a member is reached only through its deliver(), which dispatches onto its own
//   strand;
// - a Transfer, between the uploading session, the download and the sweep: a mutex
//   of its own; the download is woken and the uploader resumed outside it, on their
//   strands;
// - the connection counts (ConnectionLimiter) and the session list, from the accept
//   loops, the sessions and stop: their own mutexes; the stop and drain flags of
//   ServerContext are atomics;
// - the certificate: ServerTls swaps the whole context under its mutex on SIGHUP, and
//   each connection keeps the one it was accepted with;
// - log lines, from any strand: written whole under the log's mutex;
// - a scrape reads the counters (atomics) and the readings under their owners' locks.
#include "devca/devca.hpp"
#include "relay/cluster/cluster_hub.hpp"
#include "relay/hub.hpp"
#include "relay/log.hpp"
#include "relay/metrics_server.hpp"
#include "relay/options.hpp"
#include "relay/server.hpp"
#include "relay/tls_context.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;

// Time allowed for sessions to end after a signal.
constexpr std::chrono::seconds kShutdownWait{3};

int fail(const std::string& text) {
    std::fprintf(stderr, "ferrovane-relay: %s\n", text.c_str());
    return 2;
}

// Each connection holds a descriptor; take all the system allows. Returns the limit
// now in force.
std::uint64_t raiseDescriptorLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 1024;
    if (rl.rlim_cur < rl.rlim_max) {
        const auto before = rl.rlim_cur;
        rl.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            rl.rlim_cur = before;
    }
    return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(rl.rlim_cur);
}

// Waits until no session is left or the deadline passes, then calls `done`.
class SessionWait {
public:
    SessionWait(const asio::any_io_executor& executor, relay::Server& server)
        : timer_(executor), server_(server) {}

    void start(std::chrono::steady_clock::duration limit, std::function<void()> done) {
        deadline_ = std::chrono::steady_clock::now() + limit;
        done_ = std::move(done);
        poll();
    }

private:
    void poll() {
        timer_.expires_after(std::chrono::milliseconds(50));
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec)
                return;
            if (server_.liveSessions() == 0 || std::chrono::steady_clock::now() > deadline_) {
                auto done = std::move(done_); // it may start another wait
                done();
            } else
                poll();
        });
    }

    asio::steady_timer timer_;
    relay::Server& server_;
    std::chrono::steady_clock::time_point deadline_;
    std::function<void()> done_;
};

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = relay::parseOptions(args);
    if (std::holds_alternative<relay::ShowHelp>(parsed)) {
        std::cout << relay::usageText();
        return 0;
    }
    if (auto* error = std::get_if<std::string>(&parsed))
        return fail(*error + " (see --help)");
    relay::Options options = std::get<relay::Options>(parsed);
    if (options.jsonLog)
        relay::setLogFormat(relay::LogFormat::json);

    if (!options.devCaDir.empty()) {
        std::error_code absoluteError;
        auto absolute = std::filesystem::absolute(options.devCaDir, absoluteError);
        if (!absoluteError)
            options.devCaDir = absolute;
        devca::Files files;
        devca::Request request;
        request.dnsNames = {"localhost"};
        request.ipAddresses = {"127.0.0.1", "::1"};
        if (auto ec = devca::create(options.devCaDir, request, files))
            return fail("cannot create the development CA in " + options.devCaDir.string() + ": " +
                        ec.message());
        options.cert = files.cert;
        options.key = files.key;
        relay::log(relay::LogEvent("development_mode",
                                   "development mode: clients trust " + files.ca.string() +
                                       " with SSL_CERT_FILE=" + files.ca.string())
                       .field("ca_file", files.ca.string()));
    }

    relay::ServerTls tls(options.cert, options.key);
    if (const auto failure = tls.load())
        return fail(failure.message());

    std::signal(SIGPIPE, SIG_IGN);
    const auto descriptorLimit = raiseDescriptorLimit();

    const unsigned threads =
        options.threads
            ? options.threads
            : relay::defaultThreads(std::thread::hardware_concurrency(), descriptorLimit);
    std::optional<relay::IoPool> made;
    try {
        made.emplace(threads);
    } catch (const boost::system::system_error& e) {
        return fail("cannot start " + std::to_string(threads) +
                    " I/O threads: " + e.code().message());
    }
    relay::IoPool& pool = *made;
    // Cluster mode: the channels live in Redis, shared with the other nodes.
    std::shared_ptr<relay::cluster::ClusterHub> cluster;
    // The URL may carry Redis's password: from the environment (a unit's
    // EnvironmentFile) it stays out of the process list.
    if (const char* url = std::getenv("FERROVANE_REDIS_URL"); options.redis.empty() && url)
        options.redis = url;
    if (!options.redis.empty()) {
        std::string error;
        auto address = relay::cluster::parseRedisUrl(options.redis, error);
        if (!address)
            return fail("bad --redis: " + error);
        relay::cluster::RedisClient::Settings settings;
        settings.address = *address;
        settings.name = "ferrovane-" + options.nodeId;
        auto redis = relay::cluster::RedisClient::create(pool.first().get_executor(), settings);
        cluster = relay::cluster::ClusterHub::create(options.limits, {options.nodeId}, redis);
        relay::log(relay::LogEvent("cluster_node", "cluster node " + options.nodeId +
                                                       ", channels in redis at " +
                                                       address->display())
                       .field("node", options.nodeId)
                       .field("redis", address->display()));
    }
    // The one place that picks where the channels live; everything below sees Channels.
    std::shared_ptr<relay::Channels> channels = cluster;
    if (!channels)
        channels = std::make_shared<relay::Hub>(options.limits);
    relay::Server server(pool, tls, options.limits, std::move(channels));
    if (cluster)
        server.keepListeningWhenDraining();
    if (const auto failure = server.listen(options.listen, options.port))
        return fail(failure.message());
    if (const auto& plain = options.plainListen) {
        if (const auto failure = server.listenPlain(plain->address.to_string(), plain->port))
            return fail(failure.message());
        const auto plainText = relay::endpointText(server.plainEndpoint());
        relay::log(relay::LogEvent("listening_plain",
                                   "listening in plain text for trusted proxies on " + plainText)
                       .field("endpoint", plainText));
    }

    const auto listening = relay::endpointText(server.localEndpoint());
    relay::log(
        relay::LogEvent("listening", "listening on " + listening).field("endpoint", listening));

    std::optional<relay::MetricsServer> metricsServer;
    if (options.metrics) {
        metricsServer.emplace(pool.first(), [&server, cluster] {
            auto readings = server.readings();
            if (cluster)
                readings.cluster = cluster->reading();
            return relay::renderMetrics(relay::metrics(), readings);
        });
        if (const auto failure = metricsServer->listen(*options.metrics))
            return fail(failure.message());
        const auto metricsText = relay::endpointText(metricsServer->localEndpoint());
        relay::log(
            relay::LogEvent("metrics_listening", "metrics on http://" + metricsText + "/metrics")
                .field("endpoint", metricsText));
    }

    // Signals and the waits they start share one strand.
    asio::any_io_executor control = asio::make_strand(pool.first());
    asio::signal_set signals(control, SIGINT, SIGTERM);
    signals.add(SIGHUP);
    signals.add(SIGQUIT);
    SessionWait sessionWait(control, server);
    bool stopping = false;
    auto stopNow = [&] {
        server.stop();
        sessionWait.start(kShutdownWait, [&] { pool.stop(); });
    };
    std::function<void(const boost::system::error_code&, int)> onSignal =
        [&](const boost::system::error_code& ec, int signal) {
            if (ec)
                return;
            signals.async_wait(onSignal);
            if (signal == SIGHUP) {
                if (const auto failure = tls.load())
                    relay::log(relay::LogEvent("certificate_kept",
                                               "kept the certificate in use: " + failure.message(),
                                               relay::LogLevel::error)
                                   .field("reason", failure.message()));
                else
                    relay::log(relay::LogEvent("certificate_reloaded", "reloaded the certificate " +
                                                                           options.cert.string() +
                                                                           " for new connections")
                                   .field("cert_file", options.cert.string()));
            } else if (signal == SIGQUIT) {
                if (stopping)
                    return;
                stopping = true;
                const auto open = server.liveSessions();
                relay::log(relay::LogEvent("draining",
                                           std::string("draining on SIGQUIT: ") +
                                               (cluster ? "new WebSocket connections are refused, "
                                                          "downloads served; "
                                                        : "no new connections; ") +
                                               std::to_string(open) + " open")
                               .field("open_connections", open));
                server.drain();
                sessionWait.start(options.drainTimeout, [&] {
                    const auto left = server.liveSessions();
                    relay::log(
                        relay::LogEvent("drain_timeout", "drained: " + std::to_string(left) +
                                                             " connections left, closing them")
                            .field("open_connections", left));
                    stopNow();
                });
            } else {
                const char* name = signal == SIGINT ? "SIGINT" : "SIGTERM";
                relay::log(relay::LogEvent("stopping", std::string("stopping on ") + name)
                               .field("signal", name));
                stopping = true;
                stopNow();
            }
        };
    signals.async_wait(onSignal);

    server.start();
    if (metricsServer)
        metricsServer->start();
    if (cluster)
        cluster->start();
    pool.run();
    if (cluster) {
        cluster->stop();
        pool.finish();
    }
    relay::log(relay::LogEvent("stopped", "stopped"));
    return 0;
}
