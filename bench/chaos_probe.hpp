// How long the cluster takes to serve new channels again after a chaos event:
// a fresh create, join and small transfer, the creator on the node the event
// touched (any node after an event of Redis), the download through HAProxy from
// that node, tried again and again until one goes through.
#pragma once

#include "chaos_events.hpp"
#include "chaos_round.hpp"

#include <filesystem>
#include <vector>

namespace benchsupport {

class ChaosTally;

// Seconds until a probe succeeded, or < 0 when none did within kProbeLimit.
inline constexpr std::chrono::seconds kProbeLimit{120};
double secondsUntilServing(const ChaosEvent& event, std::size_t attempt,
                           const std::vector<Place>& nodes, const Place& proxy,
                           const std::filesystem::path& file, ChaosTally& tally);

} // namespace benchsupport
