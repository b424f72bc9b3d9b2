// Fault injection in the manner of Boost.Beast's fail_count: one run of a scenario
// fails its n-th operation and every one after it, and the scenario runs again for
// n = 1, 2, 3, ... until a run ends without a failure injected. So every point where
// an operation can fail is tried, and the last run shows the scenario whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace testsupport {

class FailCount {
public:
    explicit FailCount(std::size_t failAt) : failAt_(failAt) {}
    FailCount(const FailCount&) = delete;
    FailCount& operator=(const FailCount&) = delete;

    // Counts one operation; true when it is to fail. Any thread may call it.
    bool fail() {
        if (++seen_ < failAt_)
            return false;
        injected_ = true;
        return true;
    }
    // Whether an operation was made to fail in this run.
    bool injected() const { return injected_; }

private:
    const std::size_t failAt_;
    std::atomic<std::size_t> seen_{0};
    std::atomic<bool> injected_{false};
};

// Runs `scenario(FailCount&)` for n = 1, 2, 3, ... until a run injects no failure;
// gives the number of runs that did. A scenario that fails past `limit` operations
// is taken for one that never ends.
template <typename Scenario>
std::size_t runUntilNoFailure(Scenario&& scenario, std::size_t limit = 1000) {
    for (std::size_t n = 1; n <= limit; ++n) {
        FailCount count(n);
        scenario(count);
        if (!count.injected())
            return n - 1;
    }
    throw std::runtime_error("a failure was injected in each of " + std::to_string(limit) +
                             " runs");
}

} // namespace testsupport
