/*
 * Gathers what concurrent threads report about a chaos run and prints it as one table with a
 * verdict. Faults and recovery times go into maps guarded by mutex_, while the traffic counters
 * are atomics raised without it. Memory samples are added and read with no lock, so no thread may
 * add one while another adds or prints. print() takes the recoveries under the lock, then asks
 * faults() for each figure that must be zero, and its return value is the verdict on the run.
 */
#include "chaos_tally.hpp"

#include "chaos_journal.hpp"
#include "cluster_setup.hpp"
#include "sample_stats.hpp"

#include <algorithm>
#include <cstdio>

namespace benchsupport {

namespace {

// Strays past this number are still counted but no longer journaled, so a noisy run cannot flood
// the journal.
constexpr std::size_t kJournaledStrays = 20;

// There is no default label, so a compiler that warns about unhandled enumerators can point at a
// new Fault missing here. The "?" is reached only by a value outside the listed ones.
const char* faultName(Fault kind) {
    switch (kind) {
    case Fault::wrongFile:
        return "wrong file";
    case Fault::oneSided:
        return "one-sided outcome";
    case Fault::leftWaiting:
        return "left waiting";
    case Fault::nodeFailure:
        return "node failure";
    case Fault::memoryGrowth:
        return "memory growth";
    case Fault::neverRecovered:
        return "never recovered";
    }
    return "?";
}

} // namespace

void ChaosTally::fault(Fault kind, const std::string& story) {
    {
        // The inner block frees the mutex before the journal is written, so other threads need not
        // wait for that output.
        std::lock_guard lock(mutex_);
        ++faults_[kind];
    }
    journal_.note(std::string("FAULT ") + faultName(kind) + ": " + story);
}

std::size_t ChaosTally::faults(Fault kind) const {
    std::lock_guard lock(mutex_);
    // A kind that was never reported has no entry and counts as 0; operator[] would insert one,
    // which a const method cannot do.
    const auto it = faults_.find(kind);
    return it == faults_.end() ? 0 : it->second;
}

void ChaosTally::stray(const std::string& who, const std::string& message) {
    // The atomic post-increment gives each caller its own old value: 0 to 19 are journaled, and
    // the 21st stray sees 20 and is only counted.
    if (traffic.strayMessages++ < kJournaledStrays)
        journal_.note("stray message to " + who + ": " + message.substr(0, 80));
}

void ChaosTally::event(const std::string& kind, double recoverySeconds) {
    std::lock_guard lock(mutex_);
    // A negative time is kept in the list too, so that print() can tell how many events there were
    // and how many never recovered.
    recoveries_[kind].push_back(recoverySeconds);
}

bool ChaosTally::print(double seconds, std::size_t pairs, long memoryThresholdKiB,
                       bool memoryCounted) const {
    const auto& t = traffic;
    std::printf("\n== cluster chaos: %.0f s, %zu pairs of clients ==\n", seconds, pairs);
    std::printf("%-62s %8s\n", "traffic", "count");
    const auto row = [](const char* what, std::size_t n) { std::printf("%-62s %8zu\n", what, n); };
    row("rounds (connect, create, join, offer, transfer, end)", t.rounds);
    row("  connections refused or failed", t.connectFailures);
    row("  creates answered Closed (Redis away, limits)", t.createsRefused);
    row("  joins answered NoChannel / Timeout / Closed", t.joinsRefused);
    row("  channels joined", t.channelsJoined);
    row("  offers never shown to the peer (Redis away)", t.offersUnanswered);
    row("transfers started (FileAccepted sent, download begun)", t.transfersStarted);
    row("  completed, equal SHA-256 on both ends", t.completed);
    row("  failed visibly on both ends", t.failedBothEnds);
    row("  download refused before the upload began", t.refusedBeforeUpload);
    row("  of all these, cut on purpose (close or disconnect midway)", t.cutMidway);
    row("messages that answered nothing asked (journaled)", t.strayMessages);

    std::printf("\n%-24s %6s %10s %10s   (a fresh channel works again after, s)\n", "chaos event",
                "count", "median", "max");
    {
        // This lock has to end with its block: zero() below calls faults(), which takes the same
        // non-recursive mutex and would deadlock.
        std::lock_guard lock(mutex_);
        for (const auto& [kind, times] : recoveries_) {
            std::vector<double> recovered;
            // Events that never recovered stay out of the median and maximum but not out of the
            // count. Times of 4, -1 and 10 print a count of 3, figures taken from 4 and 10, and "1
            // never".
            std::copy_if(times.begin(), times.end(), std::back_inserter(recovered),
                         [](double s) { return s >= 0; });
            std::printf("%-24s %6zu ", kind.c_str(), times.size());
            if (recovered.empty())
                std::printf("%10s %10s", "-", "-");
            else
                std::printf("%10.1f %10.1f", percentile(recovered, 0.5), percentile(recovered, 1));
            if (recovered.size() != times.size())
                std::printf("   %zu never", times.size() - recovered.size());
            std::printf("\n");
        }
    }

    std::printf("\n%-10s %12s %12s %12s\n", "survivor", "VmRSS start", "VmRSS end", "growth");
    for (const auto& m : memory_)
        std::printf("%-10s %12s %12s %9ld KiB\n", m.node.c_str(), mib(m.beforeKiB).c_str(),
                    mib(m.afterKiB).c_str(), m.afterKiB - m.beforeKiB);

    // The flag changes only this note. Any memoryGrowth fault already reported still shows below
    // and spoils the verdict, so the caller must not report one when growth is not to count.
    if (!memoryCounted)
        std::printf("(AddressSanitizer's quarantine fills VmRSS: growth is shown, not counted; "
                    "LeakSanitizer reports at the nodes' stop count instead)\n");
    std::printf("\nfigures that must be zero:\n");
    bool allZero = true;
    // Prints one row and folds it into the verdict. Each call locks anew, so the rows are no
    // common snapshot if threads are still reporting.
    const auto zero = [&](const char* what, Fault kind) {
        const auto n = faults(kind);
        allZero = allZero && n == 0;
        std::printf("  %-52s %6zu\n", what, n);
    };
    zero("wrong files", Fault::wrongFile);
    zero("one-sided outcomes", Fault::oneSided);
    zero("members left waiting", Fault::leftWaiting);
    char memory[80];
    std::snprintf(memory, sizeof memory, "surviving nodes grown by more than %ld KiB",
                  memoryThresholdKiB);
    zero(memory, Fault::memoryGrowth);
    zero("nodes crashed, unclean at stop, or sanitizer reports", Fault::nodeFailure);
    zero("events after which the cluster never served again", Fault::neverRecovered);
    std::printf("%s\n", allZero ? "all zero" : "NOT all zero: see FAULT lines on standard error");
    // Pushes the table out at once even when standard output is a pipe or a file and therefore
    // fully buffered.
    std::fflush(stdout);
    return allZero;
}

} // namespace benchsupport
