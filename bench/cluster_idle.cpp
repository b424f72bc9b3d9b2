/*
 * Measures what idle WebSockets cost by comparing two snapshots of each process, one before the
 * clients connect and one while they are all still held. A pool of threads opens the connections
 * and gathers clients, failures and times in one shared result. That result must stay alive until
 * the last snapshot, because its clients keep the connections up. The printed table is then built
 * from the differences between the snapshots.
 */
#include "cluster_idle.hpp"

#include "cluster_setup.hpp"
#include "support/raw_ws_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace benchsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clients from many addresses, as behind a real balancer; the nodes see them
// through the PROXY protocol header.
constexpr std::size_t kPerSource = 25;

std::string sourceAddress(std::size_t i) {
    const std::size_t n = 10 + i / kPerSource; // 127.0.0.10 and up
    return "127.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

// One snapshot of a process; rss is in KiB.
struct ProcessFigures {
    std::size_t descriptors = 0;
    long rss = 0;
    std::size_t websockets = 0; // "websocket open" lines in a node's log
};

// HAProxy is read with an empty log, since its row takes the number of WebSockets from the client
// side.
ProcessFigures figuresOf(pid_t pid, const std::string& log) {
    return {openDescriptors(pid), rssKiB(pid), testsupport::countOf(log, "websocket open")};
}

// Holds the open clients themselves, not just their number. shortestFailure has a meaning only
// when failed is above 0.
struct Opened {
    std::vector<testsupport::RawWsClient> clients;
    std::size_t failed = 0;
    std::map<std::string, std::size_t> failures; // error text -> how many
    double secondsToLastOpen = 0, secondsInAll = 0;
    double shortestFailure = 0; // seconds a failed attempt took, the least of them
};

// Opens the connections from `threads` threads at once; those HAProxy cannot
// take wait in its backlog and fail at the client's step limit.
Opened openAll(const testsupport::RawTlsContext& tls, std::uint16_t port, std::size_t total,
               std::size_t threads) {
    Opened out;
    out.clients.reserve(total);
    // Guards out and lastOpen. The index needs no lock because it is atomic.
    std::mutex mutex;
    std::atomic<std::size_t> next{0};
    const auto start = Clock::now();
    auto lastOpen = start;
    std::vector<std::jthread> openers;
    for (std::size_t t = 0; t < threads; ++t)
        openers.emplace_back([&] {
            for (;;) {
                // Hands each index to exactly one thread. The counter ends above total, since each
                // thread takes one index too many before it stops.
                const std::size_t i = next++;
                if (i >= total)
                    return;
                const auto attempt = Clock::now();
                // Connects outside the lock; under it the threads would open one connection at a
                // time.
                testsupport::RawWsClient c(tls, sourceAddress(i), port);
                // Read before waiting for the lock, so that time spent queueing for it does not
                // count as connecting.
                const auto done = Clock::now();
                std::lock_guard lock(mutex);
                if (c.ok()) {
                    out.clients.push_back(std::move(c));
                    // Threads may get the lock in another order than they finished connecting,
                    // hence the maximum rather than the latest value.
                    lastOpen = std::max(lastOpen, done);
                    continue;
                }
                const double took = std::chrono::duration<double>(done - attempt).count();
                // The first failure sets the value, as the initial 0 would win every minimum. This
                // has to come before failed is incremented.
                out.shortestFailure = out.failed ? std::min(out.shortestFailure, took) : took;
                ++out.failed;
                ++out.failures[c.error()];
            }
        });
    // Destroying the jthreads joins them, so from here on the result is complete and can be read
    // without the lock.
    openers.clear();
    out.secondsToLastOpen = std::chrono::duration<double>(lastOpen - start).count();
    out.secondsInAll = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

// connections is only the divisor of the last column, and 0 prints 0.0 there. With RSS going from
// 20480 to 61440 KiB over 4000 connections, the column shows 10.2.
void printRow(const char* name, std::size_t websockets, const ProcessFigures& before,
              const ProcessFigures& with, std::size_t connections) {
    const long grown = with.rss - before.rss;
    // Both counts are made signed before subtracting, so that a process that ends up with fewer
    // descriptors shows a negative number instead of a wrapped one.
    std::printf("%-16s %10zu %+12ld %12s %12s %12.1f\n", name, websockets,
                static_cast<long>(with.descriptors) - static_cast<long>(before.descriptors),
                mib(before.rss).c_str(), mib(with.rss).c_str(),
                connections ? double(grown) / double(connections) : 0.0);
}

} // namespace

void runIdleConnections(const IdleSettings& settings) {
    auto cluster = startCluster(settings.haproxyMaxconn);
    std::this_thread::sleep_for(std::chrono::seconds(1)); // heartbeats and HAProxy settle
    std::vector<ProcessFigures> before;
    for (std::size_t n = 0; n < cluster->size(); ++n)
        before.push_back(figuresOf(cluster->node(n).pid(), cluster->node(n).log()));
    const pid_t proxy = childRunning("haproxy");
    const auto proxyBefore = figuresOf(proxy, {});

    // Declared before the opened clients, so that it is destroyed after them.
    testsupport::RawTlsContext tls; // the clients' connections hold on to it
    auto opened = openAll(tls, cluster->proxy().port(), settings.connections, settings.openers);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the last sessions settle

    std::printf("\n== idle WebSockets through HAProxy to %zu nodes ==\n", cluster->size());
    // The number of addresses is rounded up: 10000 connections use 400, and 10010 would use 401.
    std::printf("asked %zu from %zu loopback addresses (%zu each), %zu threads opening; HAProxy "
                "maxconn %u\n",
                settings.connections, (settings.connections + kPerSource - 1) / kPerSource,
                kPerSource, settings.openers, settings.haproxyMaxconn);
    std::printf("open: %zu, failed: %zu; last one open after %.1f s (%.0f/s), all attempts done "
                "after %.1f s\n",
                opened.clients.size(), opened.failed, opened.secondsToLastOpen,
                double(opened.clients.size()) / opened.secondsToLastOpen, opened.secondsInAll);
    for (const auto& [why, count] : opened.failures)
        std::printf("  failed %zu x: %s\n", count, why.c_str());
    if (opened.failed)
        std::printf("  (each failed attempt took %.1f s or more)\n", opened.shortestFailure);
    std::printf("\n%-16s %10s %12s %12s %12s %12s\n", "process", "WebSockets", "descriptors",
                "RSS before", "RSS with", "KiB each");
    std::size_t all = 0;
    for (std::size_t n = 0; n < cluster->size(); ++n) {
        const auto with = figuresOf(cluster->node(n).pid(), cluster->node(n).log());
        // The log keeps its earlier lines, so the count from before the opening is taken off.
        const auto websockets = with.websockets - before[n].websockets;
        all += websockets;
        const std::string name = "node " + testsupport::RelayCluster::nodeId(n);
        printRow(name.c_str(), websockets, before[n], with, websockets);
    }
    printRow("HAProxy", opened.clients.size(), proxyBefore, figuresOf(proxy, {}),
             opened.clients.size());
    std::printf("nodes in all     %10zu\n", all);
    std::printf("WebSockets: the nodes' \"websocket open\" log lines (HAProxy: those open at the "
                "client); descriptors: growth;\nKiB each: RSS growth per WebSocket\n");
    std::fflush(stdout);
}

} // namespace benchsupport
