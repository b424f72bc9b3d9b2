/*
 * Turns events into whole lines on standard error, as text or JSON. log() stamps an event, renders
 * it in the chosen format and passes it to writeLine. logFrom() first asks one process-wide
 * LogRate, which takes a token from the address's bucket and then one from a bucket shared by all
 * addresses; what it admits goes to log() after its lock is released. Refused lines are only
 * counted, and the counts come out later as events of their own, from admit or flush.
 */
#include "relay/log.hpp"

#include "relay/address_key.hpp"
#include "relay/json_text.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace relay {

namespace {

std::mutex logMutex;
// Atomic because log() reads it on any thread without taking logMutex.
std::atomic<LogFormat> logFormat{LogFormat::text};

std::string_view levelName(LogLevel level) {
    switch (level) {
    case LogLevel::warning:
        return "warning";
    case LogLevel::error:
        return "error";
    case LogLevel::info:
        break;
    }
    return "info";
}

// "2025/01/02 03:05:00 ", the text log's prefix.
std::string textStamp(std::time_t now) {
    // localtime_r fills this local struct, where localtime would share one static buffer between
    // threads.
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(stamp, n);
}

// "2025-01-02T03:05:00.123+01:00": RFC 3339, local time with its offset.
std::string rfc3339Stamp(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The milliseconds within the second: 1500 ms since the epoch gives 500, written as ".500".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32];
    std::size_t n = std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char offset[8];
    const std::size_t m = std::strftime(offset, sizeof offset, "%z", &local); // "+0100"
    std::string out(date, n);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
    out += fraction;
    if (m == 5)
        out += std::string(offset, 3) + ":" + std::string(offset + 3, 2);
    else
        out += "Z";
    return out;
}

void writeLine(const std::string& out) {
    // One write per line; the mutex keeps lines whole even past PIPE_BUF.
    std::lock_guard lock(logMutex);
    std::size_t done = 0;
    while (done < out.size()) {
        // write may take only part of the line, so the loop goes on from the first unwritten byte,
        // still under the mutex.
        ssize_t w = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (w <= 0)
            return;
        done += static_cast<std::size_t>(w);
    }
}

// The text is given twice because each format reads a different copy: text the line, JSON the
// field.
LogEvent plainLine(std::string_view line) {
    return LogEvent("line", std::string(line)).field("message", line);
}

} // namespace

void setLogFormat(LogFormat format) {
    logFormat = format;
}

LogEvent::LogEvent(std::string_view name, std::string line, LogLevel level)
    : name_(name), line_(std::move(line)), level_(level) {}

// The comma can always come first, since json() puts time, level and event ahead of the fields.
void LogEvent::appendKey(std::string_view key) {
    fields_.push_back(',');
    appendJsonString(fields_, key);
    fields_.push_back(':');
}

LogEvent& LogEvent::field(std::string_view key, std::string_view value) {
    appendKey(key);
    appendJsonString(fields_, value);
    return *this;
}

LogEvent& LogEvent::field(std::string_view key, bool value) {
    appendKey(key);
    fields_ += value ? "true" : "false";
    return *this;
}

// Digits go in without quotes, so the value is a JSON number.
LogEvent& LogEvent::number(std::string_view key, const std::string& digits) {
    appendKey(key);
    fields_ += digits;
    return *this;
}

// The limit applies before the "..." and before escaping, so the stored text can be longer than
// `limit`.
LogEvent& LogEvent::clientText(std::string_view key, std::string_view value, std::size_t limit) {
    bool cut = false;
    const auto kept = clipText(value, limit, cut);
    return field(key, cut ? std::string(kept) + "..." : std::string(kept));
}

std::string LogEvent::json(std::string_view time) const {
    std::string out = "{\"time\":";
    appendJsonString(out, time);
    out += ",\"level\":";
    appendJsonString(out, levelName(level_));
    out += ",\"event\":";
    appendJsonString(out, name_);
    // Already escaped and comma-led, so it is appended as it stands; passing it through
    // appendJsonString would turn the fields into one string.
    out += fields_;
    out.push_back('}');
    return out;
}

void log(const LogEvent& event) {
    // Taken before writeLine waits for the mutex, so lines from two threads can appear slightly
    // out of time order.
    const auto now = std::chrono::system_clock::now();
    std::string out;
    if (logFormat == LogFormat::json) {
        out = event.json(rfc3339Stamp(now));
    } else {
        out = textStamp(std::chrono::system_clock::to_time_t(now));
        out += event.line();
    }
    out.push_back('\n');
    writeLine(out);
}

void log(std::string_view line) {
    log(plainLine(line));
}

namespace {

// Past this many addresses at once, new ones share the cap for all.
constexpr std::size_t kMaxTrackedAddresses = 4096;
// An address may spend this many seconds' worth of lines at once: a client's
// ordinary burst (connect, channel, join, offer, ...) is logged whole.
constexpr double kBurstSeconds = 4;
// While lines about an address are being left out, how often that is reported.
constexpr std::chrono::seconds kReportEvery{10};

using LogClock = std::chrono::steady_clock;

// A token bucket of lines and the lines it refused since it last reported.
struct Bucket {
    double tokens = 0;
    LogClock::time_point last;
    std::uint64_t leftOut = 0;
    LogClock::time_point reported;

    // Refills for the time since the last call, up to `burst`, then spends one token. At rate 5
    // and burst 20, a full bucket passes 20 lines at once, refuses the 21st, and has a token again
    // 0.2 s later.
    bool take(LogClock::time_point now, double rate, double burst) {
        tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - last).count());
        // Moved on even when the line is refused, as the refill up to now is already in `tokens`.
        last = now;
        if (tokens < 1) {
            ++leftOut;
            return false;
        }
        tokens -= 1;
        return true;
    }
};

class LogRate {
public:
    void setRate(unsigned perAddress) {
        std::lock_guard lock(mutex_);
        perAddress_ = perAddress;
        // Starts the shared bucket full at the new rate; address buckets are capped to the new
        // burst at their next take.
        all_.tokens = inAll();
    }

    // Lines to write now: a report of what was left out before, then the line.
    std::vector<LogEvent> admit(const std::string& key, const LogEvent& event) {
        std::vector<LogEvent> out;
        std::lock_guard lock(mutex_);
        auto now = LogClock::now();
        auto it = buckets_.find(key);
        if (it == buckets_.end()) {
            // With the table full, an unknown address gets no bucket: its line is counted in the
            // shared bucket, and flush reports it under "many_addresses".
            if (buckets_.size() >= kMaxTrackedAddresses) {
                ++all_.leftOut;
                return out;
            }
            // A new bucket starts full, with 20 tokens at the default rate. Setting `reported` to
            // now puts its first report in admit at least 10 s away.
            it = buckets_.emplace(key, Bucket{perAddress_ * kBurstSeconds, now, 0, now}).first;
        }
        Bucket& bucket = it->second;
        if (!bucket.take(now, perAddress_, perAddress_ * kBurstSeconds))
            return out;
        // Reached only when a line is admitted, so the report comes just before that line. An
        // address that falls silent is left to flush.
        if (bucket.leftOut > 0 && now - bucket.reported >= kReportEvery) {
            add(now, leftOutEvent(bucket.leftOut, key), out);
            bucket.leftOut = 0;
            bucket.reported = now;
        }
        add(now, event, out);
        return out;
    }

    std::vector<LogEvent> flush() {
        std::vector<LogEvent> out;
        std::lock_guard lock(mutex_);
        auto now = LogClock::now();
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            Bucket& bucket = it->second;
            // Refused lines move `last` too, so quiet means that the address tried to log nothing
            // for a second. The report comes before the erase below, which would drop the count
            // with the bucket.
            bool quiet = now - bucket.last >= std::chrono::seconds(1);
            if (quiet && bucket.leftOut > 0) {
                add(now, leftOutEvent(bucket.leftOut, it->first), out);
                bucket.leftOut = 0;
                bucket.reported = now;
            }
            // A full bucket is what a new one would be: forget it.
            if (quiet &&
                bucket.tokens +
                        perAddress_ * std::chrono::duration<double>(now - bucket.last).count() >=
                    perAddress_ * kBurstSeconds)
                it = buckets_.erase(it);
            else
                ++it;
        }
        if (auto count = all_.leftOut; count > 0 && all_.take(now, inAll(), inAll())) {
            out.push_back(leftOutEvent(count, {}));
            all_.leftOut = 0;
        }
        return out;
    }

private:
    // Serves as both rate and burst of the shared bucket: at the default 5, that is 200 lines a
    // second and at most 200 at once.
    double inAll() const { return 40.0 * perAddress_; }

    // About one address key, or (`key` empty) about the addresses past the cap.
    static LogEvent leftOutEvent(std::uint64_t count, const std::string& key) {
        LogEvent e("log_lines_left_out",
                   "left out " + std::to_string(count) + " log lines about " +
                       (key.empty() ? std::string("many addresses") : key) + " (log limit)",
                   LogLevel::warning);
        e.field("count", count);
        if (key.empty())
            e.field("many_addresses", true);
        else
            e.field("address", key);
        return e;
    }

    // The second of the two limits: a line its own address could afford is still refused here when
    // the shared bucket is empty, and counted there.
    void add(LogClock::time_point now, const LogEvent& event, std::vector<LogEvent>& out) {
        if (all_.take(now, inAll(), inAll()))
            out.push_back(event);
    }

    // Guards all the members below. It is never held while a line is written, since admit and
    // flush return their events.
    std::mutex mutex_;
    unsigned perAddress_ = kDefaultLogLinesPerAddress;
    std::unordered_map<std::string, Bucket> buckets_;
    Bucket all_{40.0 * kDefaultLogLinesPerAddress, LogClock::now(), 0, {}};
};

// Built on first use, which C++ makes safe when several threads arrive together.
LogRate& logRate() {
    static LogRate rate;
    return rate;
}

} // namespace

void setLogRate(unsigned linesPerAddress) {
    logRate().setRate(linesPerAddress);
}

void logFrom(std::string_view address, const LogEvent& event) {
    for (const auto& e : logRate().admit(addressKey(address), event))
        log(e);
}

void logFrom(std::string_view address, std::string_view line) {
    logFrom(address, plainLine(line));
}

void flushLeftOut() {
    for (const auto& l : logRate().flush())
        log(l);
}

// The limit counts input bytes, before escaping: 64 control bytes become 256 characters.
std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    bool cut = text.size() > limit;
    if (cut)
        text = text.substr(0, limit);
    // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits; a
    // newline becomes \x0A. The backslash is escaped as well, so a client that types those four
    // characters cannot pass them off as an escaped newline.
    for (unsigned char ch : text) {
        if (ch < 0x20 || ch >= 0x7F || ch == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", ch);
            out += hex;
        } else {
            out.push_back(static_cast<char>(ch));
        }
    }
    if (cut)
        out += "...";
    return out;
}

} // namespace relay
