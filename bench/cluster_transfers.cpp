/*
 * Opens many channels across the cluster, releases one file transfer on each at the same moment,
 * and reports how many arrived intact and how fast. Jobs, channels and outcomes are parallel
 * vectors: index i names the same channel in each, and its creator's node follows from i modulo
 * the node count. Setup uses a few worker threads, while the transfers get a thread per open
 * channel, held back by a shared future until the clock has been read. Failures are collected as
 * text and counted by message, so one bad channel does not stop the others.
 */
#include "cluster_transfers.hpp"

#include "app/download.hpp"
#include "app/protocol.hpp"
#include "app/url.hpp"
#include "channel_pair.hpp"
#include "cluster_logs.hpp"
#include "cluster_setup.hpp"
#include "relay_transfer.hpp"
#include "sample_stats.hpp"
#include "stdout_muted.hpp"
#include "support/dev_certs.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace benchsupport {

namespace {

using Clock = std::chrono::steady_clock;

// How many channels are being opened at any time; it does not limit the transfers, which all run
// together.
constexpr std::size_t kSetupThreads = 8;
// Far beyond a healthy run; past it every client is closed and what was left counts as failed.
constexpr std::chrono::seconds kLimit{600};
constexpr std::chrono::seconds kStallLimit{30};
// Limits the distinct messages printed, not the failures counted.
constexpr std::size_t kShownFailures = 5;

// uploadersNode has to name the node the creator of the same index connects to, or the check of
// the download key compares with the wrong node.
struct Job {
    std::filesystem::path file;
    std::string sha256;
    std::string name;
    std::string uploadersNode;
};

// Starts as not ok, and moveOne sets ok after the last check has passed.
struct Outcome {
    bool ok = false;
    bool servedByUploadersNode = false; // the download key names the creator's node
    std::string failure;
    double secondsFromStart = 0;
};

// Runs one transfer from offer to checked bytes. Errors derived from std::exception end up in
// Outcome::failure, because one that left the flow's thread would terminate the program.
Outcome moveOne(ChannelPair& p, const std::string& proxy, const Job& job, std::size_t size,
                const std::atomic<bool>* cancel) {
    Outcome out;
    try {
        p.creator->WriteMessage(app::composeFileMetadata(p.id, static_cast<std::int64_t>(size),
                                                         "application/octet-stream", job.name));
        const auto offer = app::parseMetadata(expectMessage(*p.joiner, "Metadata "));
        if (!offer)
            throw std::runtime_error("Metadata without a key");
        // The dot belongs to the comparison: without it the id "n1" would also match a key that
        // begins with "n10.".
        out.servedByUploadersNode = offer->key.rfind(job.uploadersNode + ".", 0) == 0;
        p.joiner->WriteMessage(app::composeFileAccepted(p.id));
        std::string received;
        app::DownloadResult got;
        // The download needs its own thread because this one is about to send the file, and both
        // ends must move together. `received` and `got` are declared before the jthread, so if a
        // later step throws, its destructor joins the download before they go away. That join
        // waits until the download ends by itself, by the stall limit or by the cancel flag.
        std::jthread download([&] {
            app::DownloadOptions options;
            options.stallLimit = kStallLimit;
            options.cancel = cancel;
            got = app::download(
                app::downloadUrl(proxy, offer->key, offer->fileName),
                [&](std::string_view piece) {
                    received.append(piece);
                    return true;
                },
                options);
        });
        expectMessage(*p.creator, "Accepted");
        const auto sent = p.creator->SendTheFile(job.file.string(), p.id);
        // `got` and `received` belong to the download thread until this join; reading them earlier
        // would be a data race.
        download.join();
        // The first check that fails gives the reason, so an incomplete upload is reported as such
        // and not as the short download it may cause.
        if (!sent.complete)
            out.failure = "upload did not complete";
        else if (!got.ok())
            out.failure = "download: " + got.failure.message();
        else if (received.size() != size)
            out.failure = "download of " + std::to_string(received.size()) + " bytes";
        else if (testsupport::sha256Hex(received) != job.sha256)
            out.failure = "SHA-256 of the download differs";
        else
            out.ok = true;
    } catch (const std::exception& e) {
        out.failure = e.what();
    }
    return out;
}

std::vector<Job> writeFiles(const std::filesystem::path& dir, std::size_t count, std::size_t size) {
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < count; ++i) {
        // The seed differs per file, so bytes delivered to the wrong channel fail the SHA-256
        // check. The content is dropped after each turn and its digest kept.
        const auto bytes = testsupport::randomBytes(size, static_cast<unsigned>(i + 1));
        const auto path = dir / ("file-" + std::to_string(i));
        testsupport::writeFile(path, bytes);
        jobs.push_back({path, testsupport::sha256Hex(bytes), "file-" + std::to_string(i) + ".bin",
                        testsupport::RelayCluster::nodeId(i % kClusterNodes)});
    }
    return jobs;
}

// The map is sorted by message, so the ones shown are the first in alphabetical order, not the
// most frequent.
void printFailures(const std::map<std::string, std::size_t>& failures) {
    std::size_t shown = 0;
    for (const auto& [why, count] : failures)
        if (shown++ < kShownFailures)
            std::printf("  failed %zu x: %s\n", count, why.c_str());
}

} // namespace

void runConcurrentTransfers(const TransfersSettings& settings) {
    const std::size_t n = settings.channels;
    auto cluster = startCluster(settings.haproxyMaxconn);
    testsupport::TrustCa trust(cluster->caBundle());
    testsupport::TempDir dir("ferrovane-cluster-bench");
    const auto jobs = writeFiles(dir.path(), n, settings.fileBytes);
    // Declared before `pairs`, so the channels, which were opened with a reference to it, are
    // destroyed first.
    ClientWatchdog watchdog(kLimit);

    // The channels first, a few at a time; then all transfers start together.
    std::vector<std::optional<ChannelPair>> pairs(n);
    std::map<std::string, std::size_t> setupFailures;
    std::mutex mutex;
    std::atomic<std::size_t> next{0};
    const auto setupStart = Clock::now();
    {
        // Leaving this block joins the workers, so the setup time covers the last channel and
        // `pairs` is complete afterwards.
        std::vector<std::jthread> setters;
        for (std::size_t t = 0; t < kSetupThreads; ++t)
            setters.emplace_back([&] {
                for (;;) {
                    // The atomic counter gives each index to one worker, so the slots of `pairs`
                    // need no lock; the mutex is for the shared failure map.
                    const std::size_t i = next++;
                    if (i >= n)
                        return;
                    try {
                        // With three nodes, channel 4 has its creator on node 1 and its joiner on
                        // node 2, and channel 5 has them on nodes 2 and 0.
                        pairs[i] = openChannel(cluster->node(i % kClusterNodes).endpoint(),
                                               cluster->node((i + 1) % kClusterNodes).endpoint(),
                                               watchdog);
                    } catch (const std::exception& e) {
                        std::lock_guard lock(mutex);
                        ++setupFailures[e.what()];
                    }
                }
            });
    }
    const double setupSeconds = std::chrono::duration<double>(Clock::now() - setupStart).count();

    // Sized in advance, so each flow writes its own element without a lock and no element moves.
    std::vector<Outcome> outcomes(n);
    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    const std::string proxy = cluster->proxy().endpoint();
    Clock::time_point start;
    double wall = 0;
    {
        StdoutMuted muted;
        std::vector<std::jthread> flows;
        for (std::size_t i = 0; i < n; ++i) {
            // A channel that failed to open gets no flow; it is counted in setupFailures and in
            // neither ok nor failed.
            if (!pairs[i])
                continue;
            // `i` is copied because the loop changes it while the thread runs, and `started` so
            // that each thread waits on its own shared_future.
            flows.emplace_back([&, i, started] {
                started.wait();
                outcomes[i] =
                    moveOne(*pairs[i], proxy, jobs[i], settings.fileBytes, watchdog.cancelFlag());
                outcomes[i].secondsFromStart =
                    std::chrono::duration<double>(Clock::now() - start).count();
            });
        }
        // Written before set_value, which the flows wait for, so they can read `start` without a
        // lock.
        start = Clock::now();
        go.set_value();
        // Destroying the jthreads joins them, so the wall time runs to the end of the slowest
        // flow. Standard output is still muted until then.
        flows.clear();
        wall = std::chrono::duration<double>(Clock::now() - start).count();
    }

    std::size_t ok = 0, failed = 0, onUploadersNode = 0;
    std::map<std::string, std::size_t> failures;
    std::vector<double> doneAfterMs;
    for (std::size_t i = 0; i < n; ++i) {
        if (!pairs[i])
            continue;
        const auto& o = outcomes[i];
        onUploadersNode += o.servedByUploadersNode;
        // Failed transfers are included, so a transfer that ran into a time limit shows up in the
        // upper percentiles.
        doneAfterMs.push_back(o.secondsFromStart * 1000);
        if (o.ok) {
            ++ok;
        } else {
            ++failed;
            ++failures[o.failure];
        }
    }
    const auto setUp = static_cast<std::size_t>(
        std::count_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.has_value(); }));

    std::printf("\n== %zu transfers of %zu bytes at once across %zu nodes ==\n", n,
                settings.fileBytes, kClusterNodes);
    std::printf(
        "channel i: creator on n(i mod %zu + 1), joiner on the next node, each connected to "
        "its node directly;\nthe creator uploads, the joiner downloads through HAProxy; "
        "each file distinct, SHA-256 checked\n",
        kClusterNodes);
    std::printf("channels set up: %zu of %zu in %.2f s (%.0f/s, %zu at a time)\n", setUp, n,
                setupSeconds, double(setUp) / setupSeconds, kSetupThreads);
    printFailures(setupFailures);
    std::printf("\n%-10s %6s %7s %9s %12s %8s   %s\n", "", "ok", "failed", "wall s", "transfers/s",
                "MB/s", "each done after, ms: p50 / p99 / max");
    // Rates count the verified transfers alone, over the whole wall time: 500 files of 65536 bytes
    // in 2 s give 250.0 transfers/s and 16.4 MB/s.
    std::printf("%-10s %6zu %7zu %9.2f %12.1f %8.1f   ", "transfers", ok, failed, wall,
                double(ok) / wall, double(ok * settings.fileBytes) / wall / 1e6);
    if (doneAfterMs.empty())
        std::printf("-\n");
    else
        std::printf("%.0f / %.0f / %.0f\n", percentile(doneAfterMs, 0.5),
                    percentile(doneAfterMs, 0.99), percentile(doneAfterMs, 1));
    printFailures(failures);
    std::printf("downloads whose key named the uploader's node: %zu of %zu%s\n", onUploadersNode,
                setUp, watchdog.fired() ? "; the watchdog closed every client" : "");
    printLogSummary(*cluster, {"transfer done", "transfer failed", "TLS handshake failed",
                               "redis unreachable", "too many refused"});
    std::fflush(stdout);
}

} // namespace benchsupport
