/*
 * Runs client pairs, one thread each, that go through random rounds one after another until
 * stopped. Between rounds each thread passes a gate in mayGoOn(), which hold() shuts and resume()
 * opens; the gate's flag and the count of running rounds share one mutex.
 */
#include "chaos_traffic.hpp"

#include "chaos_journal.hpp"
#include "chaos_tally.hpp"

#include <random>
#include <string>

namespace benchsupport {

ChaosTraffic::ChaosTraffic(TrafficSettings settings, ChaosTally& tally, ChaosJournal& journal)
    : settings_(std::move(settings)), tally_(tally), journal_(journal) {
    for (std::size_t i = 0; i < settings_.pairs; ++i)
        pairs_.emplace_back([this, i](const std::stop_token& stop) { pair(i, stop); });
}

ChaosTraffic::~ChaosTraffic() {
    stop();
}

// Asks every thread to stop before joining the first, so their last rounds finish side by side; a
// round under way is not cut short.
void ChaosTraffic::stop() {
    for (auto& p : pairs_)
        p.request_stop();
    {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    pairs_.clear(); // joins
}

void ChaosTraffic::hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.wait(lock, [this] { return inRound_ == 0; });
}

void ChaosTraffic::resume() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

bool ChaosTraffic::mayGoOn(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // The stop token ends this wait even while held, so stop() needs no resume() first.
    changed_.wait(lock, stop, [this] { return !held_; });
    if (stop.stop_requested())
        return false;
    // Counted under the same lock that saw the gate open, so hold() cannot miss a round about to
    // start.
    ++inRound_;
    return true;
}

void ChaosTraffic::pair(std::size_t index, const std::stop_token& stop) {
    // Seed 2, pair 3 gives 2000009: each pair has its own repeatable sequence of plans.
    std::mt19937_64 random(settings_.seed * 1000003 + index);
    const auto file = settings_.folder / ("pair-" + std::to_string(index));
    while (mayGoOn(stop)) {
        const auto plan =
            randomPlan(random, settings_.nodes, settings_.proxy, settings_.maxFileBytes);
        try {
            runRound(plan, file, tally_, true);
        } catch (const std::exception& e) {
            journal_.note("pair " + std::to_string(index) + ": round ended by " + e.what());
        }
        // Reached after a thrown round too; otherwise hold() would wait forever.
        std::lock_guard lock(mutex_);
        --inRound_;
        changed_.notify_all();
    }
}

} // namespace benchsupport
