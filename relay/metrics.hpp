// The relay's counters for Prometheus: plain atomics bumped where things happen
// (no lock, so the data path pays one relaxed add per block at most), and the
// text exposition (format 0.0.4) of them together with the gauges read at
// scrape time. No label names a user, a channel, an address, a key or a file:
// the only labels are the fixed reasons below and, in a cluster, the node IDs
// the operator chose.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay {

// Why a transfer failed, as the metrics tell it apart.
enum class TransferFailure {
    stalled,       // no progress within --transfer-wait
    downloadLost,  // the download's connection ended
    uploadShort,   // "FileSent " before every offered byte
    uploadInvalid, // a block out of order, or more bytes than offered
    channelClosed, // the channel ended before the upload was in
    superseded,    // a newer acceptance or upload took its place
    stopping,      // the relay stopped, or it was dropped unfinished
    resumeRefused, // the uploader could not send from where a resumed download asked
};
inline constexpr std::size_t kTransferFailures = 8;

// Why the relay turned something away.
enum class Refusal {
    connectionLimit,    // relay or address full at accept
    downloadsOnly,      // a WebSocket on a connection admitted for downloads only
    draining,           // a WebSocket while the node drains
    proxyHeader,        // a trusted proxy's connection without a valid header
    message,            // a client message refused (not a member, nothing offered, ...)
    channelLimit,       // a create past the relay's or the address's channel limit
    clusterUnavailable, // a create while Redis is away or too much waits for it
    notFound,           // a download key or a path the relay does not serve
};
inline constexpr std::size_t kRefusals = 8;

using Counter = std::atomic<std::uint64_t>;

// A histogram with fixed upper bounds; its sum is kept in integer units (e.g.
// nanoseconds) so it can be an atomic add.
class Histogram {
public:
    // `bounds` in the exposed unit, ascending; `unitsPerValue` converts it.
    Histogram(std::span<const double> bounds, double unitsPerValue);
    void observe(std::uint64_t units);

    struct Reading {
        std::vector<std::pair<double, std::uint64_t>> buckets; // cumulative, +Inf aside
        std::uint64_t count = 0;
        double sum = 0;
    };
    Reading read() const;

private:
    std::span<const double> bounds_;
    double unitsPerValue_;
    std::array<Counter, 24> counts_{}; // per bucket, not cumulative; the last is +Inf
    Counter count_{0};
    Counter sum_{0};
};

struct Metrics {
    Metrics();
    Counter transfersStarted{0};
    Counter transfersCompleted{0};
    std::array<Counter, kTransferFailures> transfersFailed{};
    Counter bytesRelayed{0};
    Counter transfersResumed{0};
    Counter uploadBytes{0}; // data bytes of blocks taken into transfers
    std::array<Counter, kRefusals> refusals{};
    Counter evictions{0};
    Counter descriptorShortages{0};
    Counter pinFailures{0};
    std::atomic<std::int64_t> webSockets{0};
    Histogram transferSeconds;
    Histogram transferBytes;

    void failed(TransferFailure why) {
        transfersFailed[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
    }
    void refused(Refusal why) {
        refusals[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
    }
    static void bump(Counter& c, std::uint64_t by = 1) {
        c.fetch_add(by, std::memory_order_relaxed);
    }
};

// Counts one in a gauge for as long as it lives.
class GaugeHold {
public:
    explicit GaugeHold(std::atomic<std::int64_t>& gauge) : gauge_(gauge) {
        gauge_.fetch_add(1, std::memory_order_relaxed);
    }
    ~GaugeHold() { gauge_.fetch_sub(1, std::memory_order_relaxed); }
    GaugeHold(const GaugeHold&) = delete;
    GaugeHold& operator=(const GaugeHold&) = delete;

private:
    std::atomic<std::int64_t>& gauge_;
};

// The process's one set of counters.
Metrics& metrics();

// What a cluster node knows of the cluster at scrape time.
struct ClusterReading {
    bool redisUp = false;
    // Seconds since each node's last heartbeat, by node ID, as last read from Redis.
    std::vector<std::pair<std::string, double>> heartbeatAges;
};

// Gauges read from the relay's state when scraped.
struct Readings {
    std::uint64_t connections = 0;
    std::uint64_t channels = 0;
    std::optional<ClusterReading> cluster;
};

// The exposition of `m` and `r`, text format 0.0.4.
std::string renderMetrics(const Metrics& m, const Readings& r);

// The names of every metric family the relay serves (for checking dashboards).
std::vector<std::string_view> metricNames();

} // namespace relay
