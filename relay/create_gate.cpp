/*
 * Decides whether a client may create a channel by testing its address against a list of ranges,
 * and logs refusals sparingly. admit() asks allows(), which reads a list fixed at construction and
 * takes no lock; only a refusal goes on to the mutex and the log times behind it. Those times
 * decide just the log line, never the answer.
 */
#include "relay/create_gate.hpp"

#include "relay/channels.hpp"
#include "relay/log.hpp"

#include <boost/asio/ip/address.hpp>

namespace relay {

namespace {

constexpr std::chrono::minutes kOncePer{1};
// Addresses remembered at once; past this, the stale ones are forgotten, and if
// none is stale a new address is not logged (the log's own cap would drop it).
constexpr std::size_t kMaxRemembered = 4096;

} // namespace

CreateGate::CreateGate(std::vector<AddressRange> allowed) : allowed_(std::move(allowed)) {}

bool CreateGate::allows(std::string_view address) const {
    if (allowed_.empty())
        return true;
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(std::string(address), ec);
    // With ranges set, an address that does not parse is refused; without them it is not even
    // looked at.
    if (ec)
        return false;
    for (const auto& range : allowed_)
        if (range.contains(parsed))
            return true;
    return false;
}

bool CreateGate::admit(const Member& m) {
    if (allows(m.address()))
        return true;
    bool logIt = false;
    {
        std::lock_guard lock(mutex_);
        logIt = minute_.take(m.address(), std::chrono::steady_clock::now());
    }
    if (logIt)
        logFrom(m.address(), LogEvent("create_refused",
                                      "refused create from " + m.logName() +
                                          ": its address may not create channels"
                                          " (logged once a minute per address)",
                                      LogLevel::warning)
                                 .field("client", m.logName())
                                 .field("reason", "address may not create channels"));
    return false;
}

bool CreateGate::MinuteLimit::take(const std::string& address,
                                   std::chrono::steady_clock::time_point now) {
    if (auto it = lastLogged_.find(address); it != lastLogged_.end()) {
        // After a line at 0 s, refusals at 10 s and 59 s are silent and leave the stored time
        // alone, so one at 60 s is logged again.
        if (now - it->second < kOncePer)
            return false;
        it->second = now;
        return true;
    }
    if (lastLogged_.size() >= kMaxRemembered) {
        std::erase_if(lastLogged_, [now](const auto& e) { return now - e.second >= kOncePer; });
        if (lastLogged_.size() >= kMaxRemembered)
            return false;
    }
    lastLogged_.emplace(address, now);
    return true;
}

} // namespace relay
