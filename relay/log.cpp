#include "relay/log.hpp"

#include "relay/address_key.hpp"

#include <algorithm>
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
}

void log(std::string_view line) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

    std::string out;
    out.reserve(n + line.size() + 1);
    out.append(stamp, n);
    out.append(line);
    out.push_back('\n');

    // One write per line; the mutex keeps lines whole even past PIPE_BUF.
    std::lock_guard lock(logMutex);
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t w = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (w <= 0)
            return;
        done += static_cast<std::size_t>(w);
    }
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

    bool take(LogClock::time_point now, double rate, double burst) {
        tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - last).count());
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
        all_.tokens = inAll();
    }

    // Lines to write now: a report of what was left out before, then the line.
    std::vector<std::string> admit(const std::string& key, std::string_view line) {
        std::vector<std::string> out;
        std::lock_guard lock(mutex_);
        auto now = LogClock::now();
        auto it = buckets_.find(key);
        if (it == buckets_.end()) {
            if (buckets_.size() >= kMaxTrackedAddresses) {
                ++all_.leftOut;
                return out;
            }
            it = buckets_.emplace(key, Bucket{perAddress_ * kBurstSeconds, now, 0, now}).first;
        }
        Bucket& bucket = it->second;
        if (!bucket.take(now, perAddress_, perAddress_ * kBurstSeconds))
            return out;
        if (bucket.leftOut > 0 && now - bucket.reported >= kReportEvery) {
            add(now, leftOutLine(bucket.leftOut, key), out);
            bucket.leftOut = 0;
            bucket.reported = now;
        }
        add(now, std::string(line), out);
        return out;
    }

    std::vector<std::string> flush() {
        std::vector<std::string> out;
        std::lock_guard lock(mutex_);
        auto now = LogClock::now();
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            Bucket& bucket = it->second;
            bool quiet = now - bucket.last >= std::chrono::seconds(1);
            if (quiet && bucket.leftOut > 0) {
                add(now, leftOutLine(bucket.leftOut, it->first), out);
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
            out.push_back(leftOutLine(count, "many addresses"));
            all_.leftOut = 0;
        }
        return out;
    }

private:
    double inAll() const { return 40.0 * perAddress_; }

    static std::string leftOutLine(std::uint64_t count, const std::string& about) {
        return "left out " + std::to_string(count) + " log lines about " + about + " (log limit)";
    }

    void add(LogClock::time_point now, std::string line, std::vector<std::string>& out) {
        if (all_.take(now, inAll(), inAll()))
            out.push_back(std::move(line));
    }

    std::mutex mutex_;
    unsigned perAddress_ = kDefaultLogLinesPerAddress;
    std::unordered_map<std::string, Bucket> buckets_;
    Bucket all_{40.0 * kDefaultLogLinesPerAddress, LogClock::now(), 0, {}};
};

LogRate& logRate() {
    static LogRate rate;
    return rate;
}

} // namespace

void setLogRate(unsigned linesPerAddress) {
    logRate().setRate(linesPerAddress);
}

void logFrom(std::string_view address, std::string_view line) {
    for (const auto& l : logRate().admit(addressKey(address), line))
        log(l);
}

void flushLeftOut() {
    for (const auto& l : logRate().flush())
        log(l);
}

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    bool cut = text.size() > limit;
    if (cut)
        text = text.substr(0, limit);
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
