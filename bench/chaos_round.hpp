// One round of a chaos run's pair of clients, as two people would go through
// it: connect, create, join with the PIN the creator was shown, offer a file,
// accept it, download it through HAProxy while it is uploaded, compare, end the
// channel. Every wait has a limit; what the relay owed and never said is a
// fault, and so is a transfer that ended differently on its two ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace benchsupport {

class ChaosTally;

// How long a client waits for an answer the relay owes it.
inline constexpr std::chrono::seconds kOwedWait{30};
// The nodes' --transfer-wait: a transfer without progress this long has failed,
// so the relay's word on a stalled transfer may take that much longer.
inline constexpr std::chrono::seconds kTransferWait{15};

struct Place {
    std::string endpoint; // "localhost:PORT"
    std::string label;    // "n2", or "proxy"
};

struct RoundPlan {
    Place creator, joiner;
    std::string downloadEndpoint; // HAProxy
    bool words = true;            // createShortID, else createID
    bool creatorUploads = true;
    std::size_t fileBytes = 0;
    unsigned fileSeed = 1;
    // Cut on purpose once the upload has begun, by one member.
    enum class Cut { none, close, disconnect } cut = Cut::none;
    bool cutByUploader = false;
    std::chrono::milliseconds cutAfter{};
    // How the channel ends when nothing else ended it: one member closes it or
    // disconnects, and the other must hear "Closed".
    bool endByCreator = true;
    bool endByClose = true;
};

// A plan with random choices from `random`: members on two different nodes
// directly or through the proxy, a file of up to `maxFileBytes`.
RoundPlan randomPlan(std::mt19937_64& random, const std::vector<Place>& nodes, const Place& proxy,
                     std::size_t maxFileBytes);

// Runs one round with the file at `file` (written here). Traffic is counted
// unless `counted` is false (a probe); faults always are. True when the file
// arrived whole on a channel set up from scratch.
bool runRound(const RoundPlan& plan, const std::filesystem::path& file, ChaosTally& tally,
              bool counted);

} // namespace benchsupport
