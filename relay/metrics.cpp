/*
 * Keeps the process's counters and renders them as Prometheus text. Code elsewhere bumps the
 * atomics reached through metrics(), and Histogram sorts observed values into buckets. On a
 * scrape, renderMetrics loads the counters, adds the gauges passed in as Readings and writes one
 * family after another through Writer. No lock is taken and values are loaded one by one, so a
 * scrape made under load is not a snapshot of a single instant.
 */
#include "relay/metrics.hpp"

#include <charconv>

namespace relay {

namespace {

// Upper bounds in seconds. They must ascend, because observe stops at the first bound that fits,
// and together with the +Inf slot they must fit the 24 counters of a Histogram: here 13 + 1.
constexpr std::array<double, 13> kSecondsBounds{0.01, 0.05, 0.1, 0.5, 1,   2.5, 5,
                                                10,   30,   60,  300, 900, 3600};
// Powers of two from 1 KiB to 512 GiB; being whole, they are printed as plain integers by
// number().
constexpr std::array<double, 9> kBytesBounds{1024.0,       65536.0,       1048576.0,
                                             16777216.0,   134217728.0,   1073741824.0,
                                             8589934592.0, 68719476736.0, 549755813888.0};

// Indexed by the value of TransferFailure, so the order must follow the enum; a swap would
// silently report one reason under another's name. The texts are label values, and changing one
// starts a new series in Prometheus.
constexpr std::array<std::string_view, kTransferFailures> kFailureNames{
    "stalled",        "download_lost", "upload_short", "upload_invalid",
    "channel_closed", "superseded",    "stopping",     "resume_refused"};

// Indexed by the value of Refusal, under the same ordering rule.
constexpr std::array<std::string_view, kRefusals> kRefusalNames{
    "connection_limit", "downloads_only",      "draining", "proxy_header", "message",
    "channel_limit",    "cluster_unavailable", "not_found"};

// Relaxed order is enough because no other memory is read on the strength of a counter's value.
std::uint64_t load(const Counter& c) {
    return c.load(std::memory_order_relaxed);
}

std::string number(double v) {
    // Whole numbers as integers ("1048576", not "1.048576e+06"): bucket bounds
    // read as people write them.
    if (v == static_cast<double>(static_cast<std::int64_t>(v)) && v < 1e15 && v > -1e15)
        return std::to_string(static_cast<std::int64_t>(v));
    char text[32];
    // Reached by fractions such as 0.5. to_chars writes the shortest text that reads back as the
    // same double, whatever the locale, and that fits well within 32 characters.
    auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    return ec == std::errc{} ? std::string(text, end) : "NaN";
}

// A label value with the three characters the format escapes.
std::string labelValue(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"')
            out += '\\';
        // A raw line feed would end the sample line early, so it becomes a backslash and an "n",
        // and the `continue` keeps the original character out.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Appends to one string in call order, so family() has to come directly before the samples of that
// family. take() moves the text out and therefore comes last.
class Writer {
public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    // Labels arrive ready-made, with their values already escaped; an empty string leaves the
    // braces out.
    void sample(std::string_view name, std::string_view labels, const std::string& value) {
        out_.append(name);
        if (!labels.empty())
            out_.append("{").append(labels).append("}");
        out_.append(" ").append(value).append("\n");
    }
    // Integers keep their own path instead of going through number(), since a double cannot hold
    // every count above 2^53 exactly.
    void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
        sample(name, labels, std::to_string(value));
    }
    void histogram(std::string_view name, std::string_view help, const Histogram& h) {
        family(name, "histogram", help);
        // One reading feeds all the lines below, so they agree with each other even while
        // transfers finish.
        const auto r = h.read();
        const std::string bucket = std::string(name) + "_bucket";
        for (const auto& [bound, count] : r.buckets)
            sample(bucket, "le=\"" + number(bound) + "\"", count);
        // Uses the same number as "_count", as the format requires of the +Inf bucket.
        sample(bucket, "le=\"+Inf\"", r.count);
        sample(std::string(name) + "_sum", "", number(r.sum));
        sample(std::string(name) + "_count", "", r.count);
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

} // namespace

// The span does not own the bounds, so the array behind it must outlive the histogram; the
// constants above have static storage.
Histogram::Histogram(std::span<const double> bounds, double unitsPerValue)
    : bounds_(bounds), unitsPerValue_(unitsPerValue) {}

void Histogram::observe(std::uint64_t units) {
    const double value = static_cast<double>(units) / unitsPerValue_;
    std::size_t i = 0;
    // A value equal to a bound stays in that bucket, as "le" means less than or equal. 1500000000
    // ns is 1.5 s: it passes 0.01, 0.05, 0.1, 0.5 and 1 and stops at 2.5, index 5. Beyond the last
    // bound, i ends at bounds_.size(), the +Inf slot.
    while (i < bounds_.size() && value > bounds_[i])
        ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    // Adds the raw integer units; read() divides once, so no rounding builds up here.
    sum_.fetch_add(units, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

Histogram::Reading Histogram::read() const {
    Reading r;
    // Buckets are read before the count, so that a scrape racing an observation
    // never shows a bucket above the count; they never fall below each other as
    // each is a running sum of what was read.
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
        // Turns separate counts into cumulative ones: 2, 0, 3 become 2, 2, 5.
        running += load(counts_[i]);
        r.buckets.emplace_back(bounds_[i], running);
    }
    // The overflow slot gets no entry in `buckets`; it shows up only through the count.
    running += load(counts_[bounds_.size()]);
    // An observation may have reached its bucket but not yet count_: with 6 in the buckets and 5
    // in count_, 6 is reported.
    r.count = std::max(running, load(count_));
    r.sum = static_cast<double>(load(sum_)) / unitsPerValue_;
    return r;
}

// The second argument is units per exposed value: transferSeconds must be fed nanoseconds,
// transferBytes plain bytes.
Metrics::Metrics() : transferSeconds(kSecondsBounds, 1e9), transferBytes(kBytesBounds, 1) {}

Metrics& metrics() {
    // Built on the first call, which the language makes thread-safe, and shared by later ones. The
    // atomics cannot be copied, so callers hold a reference.
    static Metrics instance;
    return instance;
}

// Maintained by hand alongside renderMetrics: a family added there needs its name here. Histograms
// appear under their base name, and the last two names are listed even though they are rendered
// only in a cluster.
std::vector<std::string_view> metricNames() {
    return {"ferrovane_relay_connections",
            "ferrovane_relay_websockets",
            "ferrovane_relay_channels",
            "ferrovane_relay_transfers_started_total",
            "ferrovane_relay_transfers_completed_total",
            "ferrovane_relay_transfers_failed_total",
            "ferrovane_relay_relayed_bytes_total",
            "ferrovane_transfers_resumed_total",
            "ferrovane_upload_bytes_total",
            "ferrovane_relay_refusals_total",
            "ferrovane_relay_evictions_total",
            "ferrovane_relay_descriptor_shortages_total",
            "ferrovane_relay_pin_failures_total",
            "ferrovane_relay_transfer_duration_seconds",
            "ferrovane_relay_transfer_size_bytes",
            "ferrovane_relay_redis_up",
            "ferrovane_relay_node_heartbeat_age_seconds"};
}

std::string renderMetrics(const Metrics& m, const Readings& r) {
    Writer w;
    w.family("ferrovane_relay_connections", "gauge",
             "Open connections (TLS, WebSocket and downloads).");
    w.sample("ferrovane_relay_connections", "", r.connections);
    w.family("ferrovane_relay_websockets", "gauge", "Open WebSockets.");
    // This gauge is signed because it goes down as well as up. A negative value is shown as 0;
    // converted directly, -1 would read 18446744073709551615.
    const auto sockets = m.webSockets.load(std::memory_order_relaxed);
    w.sample("ferrovane_relay_websockets", "",
             static_cast<std::uint64_t>(sockets > 0 ? sockets : 0));
    w.family("ferrovane_relay_channels", "gauge", "Live channels.");
    w.sample("ferrovane_relay_channels", "", r.channels);

    w.family("ferrovane_relay_transfers_started_total", "counter",
             "Transfers started (offers accepted).");
    w.sample("ferrovane_relay_transfers_started_total", "", load(m.transfersStarted));
    w.family("ferrovane_relay_transfers_completed_total", "counter",
             "Transfers whose every byte reached the download.");
    w.sample("ferrovane_relay_transfers_completed_total", "", load(m.transfersCompleted));
    w.family("ferrovane_relay_transfers_failed_total", "counter", "Transfers failed, by reason.");
    // Reasons still at zero are written too, so their series exist before the first failure.
    for (std::size_t i = 0; i < kTransferFailures; ++i)
        w.sample("ferrovane_relay_transfers_failed_total",
                 "reason=\"" + std::string(kFailureNames[i]) + "\"", load(m.transfersFailed[i]));
    w.family("ferrovane_relay_relayed_bytes_total", "counter", "File bytes written to downloads.");
    w.sample("ferrovane_relay_relayed_bytes_total", "", load(m.bytesRelayed));
    w.family("ferrovane_transfers_resumed_total", "counter",
             "Transfers that resumed a cut download from an offset (also counted as started).");
    w.sample("ferrovane_transfers_resumed_total", "", load(m.transfersResumed));
    w.family("ferrovane_upload_bytes_total", "counter",
             "File bytes taken from uploaders into transfers (bytes sent again count again).");
    w.sample("ferrovane_upload_bytes_total", "", load(m.uploadBytes));
    w.family("ferrovane_relay_refusals_total", "counter", "Things refused, by reason.");
    for (std::size_t i = 0; i < kRefusals; ++i)
        w.sample("ferrovane_relay_refusals_total",
                 "reason=\"" + std::string(kRefusalNames[i]) + "\"", load(m.refusals[i]));
    w.family("ferrovane_relay_evictions_total", "counter",
             "Idle connections closed to make room for a newcomer.");
    w.sample("ferrovane_relay_evictions_total", "", load(m.evictions));
    w.family("ferrovane_relay_descriptor_shortages_total", "counter",
             "Times accepting paused for want of file descriptors.");
    w.sample("ferrovane_relay_descriptor_shortages_total", "", load(m.descriptorShortages));
    w.family("ferrovane_relay_pin_failures_total", "counter", "Wrong PINs given.");
    w.sample("ferrovane_relay_pin_failures_total", "", load(m.pinFailures));

    w.histogram("ferrovane_relay_transfer_duration_seconds",
                "Completed transfers, from acceptance to the last byte.", m.transferSeconds);
    w.histogram("ferrovane_relay_transfer_size_bytes", "Completed transfers by size.",
                m.transferBytes);

    // Outside a cluster both families are left out, rather than showing a 0 that would read as
    // Redis being down.
    if (r.cluster) {
        w.family("ferrovane_relay_redis_up", "gauge",
                 "Whether this node reaches Redis (1) or not (0).");
        w.sample("ferrovane_relay_redis_up", "", r.cluster->redisUp ? 1u : 0u);
        w.family("ferrovane_relay_node_heartbeat_age_seconds", "gauge",
                 "Seconds since each node's last heartbeat, as this node last read it.");
        // Node IDs are chosen by the operator, so they are escaped, unlike the fixed reason names
        // above. With no ages known, the family has its header lines but no samples.
        for (const auto& [node, age] : r.cluster->heartbeatAges)
            w.sample("ferrovane_relay_node_heartbeat_age_seconds",
                     "node=\"" + labelValue(node) + "\"", number(age));
    }
    return w.take();
}

} // namespace relay
