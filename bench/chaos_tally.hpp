// What a chaos run counts: the traffic's outcomes, the faults that must not
// happen (each kept with the story of how it happened), the chaos events with
// how long the cluster took to serve again after each, and the surviving
// nodes' memory. Shared by every client thread and the chaos loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace benchsupport {

class ChaosJournal;

struct TrafficCounts {
    std::atomic<std::size_t> rounds{0}, connectFailures{0}, createsRefused{0}, joinsRefused{0},
        channelsJoined{0}, offersUnanswered{0}, transfersStarted{0}, completed{0},
        failedBothEnds{0}, refusedBeforeUpload{0}, cutMidway{0}, strayMessages{0};
};

// Counts traffic of the pairs, not of the probes.
inline void countIf(bool counted, std::atomic<std::size_t>& figure) {
    if (counted)
        ++figure;
}

// The figures that must stay zero.
enum class Fault {
    wrongFile,      // a download that succeeded with other bytes than were sent
    oneSided,       // a transfer that succeeded on one end and failed on the other
    leftWaiting,    // an answer the relay owed and never gave
    nodeFailure,    // a node that ended unasked, did not stop cleanly, or a sanitizer report
    memoryGrowth,   // a surviving node grew beyond the threshold
    neverRecovered, // the cluster did not serve new channels again after an event
};

struct MemorySample {
    std::string node;
    long beforeKiB = -1, afterKiB = -1;
};

class ChaosTally {
public:
    explicit ChaosTally(ChaosJournal& journal) : journal_(journal) {}

    TrafficCounts traffic;

    // Counts the fault and writes its story to the journal.
    void fault(Fault kind, const std::string& story);
    std::size_t faults(Fault kind) const;
    // A message that answered nothing the client had asked; the first few are journaled.
    void stray(const std::string& who, const std::string& message);

    // One chaos event of `kind`; `recoverySeconds` < 0 when it never recovered.
    void event(const std::string& kind, double recoverySeconds);
    void memory(MemorySample sample) { memory_.push_back(std::move(sample)); }

    // The table on standard output; true when every figure that must be zero is.
    // Memory growth is shown, and counted only when `memoryCounted`.
    bool print(double seconds, std::size_t pairs, long memoryThresholdKiB,
               bool memoryCounted) const;

private:
    ChaosJournal& journal_;
    mutable std::mutex mutex_;
    std::map<Fault, std::size_t> faults_;
    std::map<std::string, std::vector<double>> recoveries_; // by kind; < 0: never
    std::vector<MemorySample> memory_;
};

} // namespace benchsupport
