// Who may create channels on a private relay: the clients whose trusted address
// (a trusted balancer's PROXY header included) lies in one of the --allow-create
// ranges. Without ranges everyone may. A refused create is logged at most once a
// minute per address, so a stranger who keeps trying cannot fill the log.
#pragma once

#include "relay/options.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {

class Member;

class CreateGate {
public:
    explicit CreateGate(std::vector<AddressRange> allowed);

    // Whether `address` (as Member::address gives it) may create a channel.
    bool allows(std::string_view address) const;

    // For a create: true when the member may; otherwise false, with the refusal
    // logged unless its address was logged within the last minute.
    bool admit(const Member& m);

    // The bookkeeping behind the minute's limit, on its own so that it can be
    // driven with any clock: whether a refusal at `now` from `address` is logged.
    class MinuteLimit {
    public:
        bool take(const std::string& address, std::chrono::steady_clock::time_point now);

    private:
        std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastLogged_;
    };

private:
    std::vector<AddressRange> allowed_;
    std::mutex mutex_;
    MinuteLimit minute_;
};

} // namespace relay
