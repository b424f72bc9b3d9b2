/*
 * Repeats a small round with fresh clients until one completes, timing from the call, so failed
 * attempts and pauses count towards the result.
 */
#include "chaos_probe.hpp"

#include <thread>

namespace benchsupport {

namespace {

constexpr std::size_t kProbeBytes = 64 * 1024;
constexpr std::chrono::milliseconds kBetweenProbes{200};

} // namespace

double secondsUntilServing(const ChaosEvent& event, std::size_t attempt,
                           const std::vector<Place>& nodes, const Place& proxy,
                           const std::filesystem::path& file, ChaosTally& tally) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // For a Redis event the creator rotates with attempt: with 3 nodes, attempt 4 picks node 1 and
    // the joiner node 2.
    const std::size_t creator = event.touchesNode() ? event.node : attempt % nodes.size();
    RoundPlan plan;
    plan.creator = nodes[creator];
    plan.joiner = nodes[(creator + 1) % nodes.size()];
    plan.downloadEndpoint = proxy.endpoint;
    plan.creatorUploads = true; // so the download is served by the creator's node
    plan.fileBytes = kProbeBytes;
    // The limit is tested only before a round starts, so one begun in time may succeed later and
    // still count.
    for (unsigned seed = 1; Clock::now() - start < kProbeLimit; ++seed) {
        plan.fileSeed = seed;
        if (runRound(plan, file, tally, false))
            return std::chrono::duration<double>(Clock::now() - start).count();
        std::this_thread::sleep_for(kBetweenProbes);
    }
    return -1;
}

} // namespace benchsupport
