// Client transfer benchmark (prints figures; not a test): a file moved through
// ferrovane-relay on loopback between two app::Clients, the download written to
// disk as the desktop client does: plain with the window's progress reports and
// the SHA-256 of both sides switched off, plain with them on, and end-to-end
// encrypted with them on (the records sealed by the upload and opened beside the
// download, as two windows on a relay that announces it move a file). Each run
// measures all three, the order turning by one each run, so that a noisy machine
// weighs on all alike; the median of each is printed.
//
// Run a Release build: bench/client_transfer [size in MiB, default 1024] [runs, default 3].
#include "proc_cpu.hpp"
#include "relay_transfer.hpp"
#include "support/dev_certs.hpp"
#include "support/relay_process.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using benchsupport::kMiB;

// CPU seconds this process (both clients) has used so far.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) try {
    const std::uint64_t sizeMiB = argc > 1 ? std::stoull(argv[1]) : 1024;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
    testsupport::TempDir dir("ferrovane-bench");
    const auto file = dir / "offer.bin";
    benchsupport::makeFile(file, sizeMiB * kMiB);

    testsupport::RelayProcess relay(FERROVANE_RELAY_BINARY);
    testsupport::TrustCa trust(relay.caFile());
    std::printf("client transfer benchmark: %llu MiB through ferrovane-relay on loopback, "
                "saved to disk, %u cores, %d runs each\n",
                static_cast<unsigned long long>(sizeMiB), std::thread::hardware_concurrency(),
                runs);

    std::atomic<std::uint64_t> reports{0};
    benchsupport::TransferSettings bare;
    bare.saveTo = dir / "saved.bin";
    benchsupport::TransferSettings watched = bare;
    const auto count = [&reports](const app::ProgressReport&) { ++reports; };
    watched.upload.progress = count;
    watched.upload.sha256 = true;
    watched.download.progress = count;
    watched.download.sha256 = true;
    benchsupport::TransferSettings encrypted = watched;
    encrypted.sealed = true;

    // As the window runs it: progress and both digests on, plain and end-to-end
    // encrypted; and plain without them, the floor the other two add to.
    struct Kind {
        const char* label;
        const benchsupport::TransferSettings* settings;
        std::vector<double> rates, cpu, relayCpu;
    };
    std::vector<Kind> kinds{
        {"plain, progress and SHA-256 off", &bare, {}, {}, {}},
        {"plain, progress and SHA-256 on", &watched, {}, {}, {}},
        {"end-to-end encrypted, progress and SHA-256 on", &encrypted, {}, {}, {}}};
    for (int run = 0; run < runs; ++run) {
        for (std::size_t turn = 0; turn < kinds.size(); ++turn) {
            // The order turns by one each run, so that no kind always goes first.
            auto& kind = kinds[(turn + static_cast<std::size_t>(run)) % kinds.size()];
            const double cpuBefore = cpuSeconds();
            const double relayBefore = benchsupport::cpuSecondsOf(relay.pid());
            const auto r =
                benchsupport::transferThroughRelay(relay.endpoint(), file, *kind.settings);
            const double cpu = cpuSeconds() - cpuBefore;
            kind.relayCpu.push_back(benchsupport::cpuSecondsOf(relay.pid()) - relayBefore);
            if (kind.settings->upload.sha256 &&
                (r.sentSha256.size() != 64 || r.sentSha256 != r.receivedSha256))
                throw std::runtime_error("the two digests differ");
            const double rate = static_cast<double>(r.bytes) / r.seconds / kMiB;
            kind.rates.push_back(rate);
            kind.cpu.push_back(cpu);
            std::printf(
                "  run %d, %-46s %7.1f MiB/s (%.2f s, clients' CPU %.2f s, relay's %.2f s)\n",
                run + 1, kind.label, rate, r.seconds, cpu, kind.relayCpu.back());
        }
    }
    const double gib = static_cast<double>(sizeMiB) / 1024;
    std::printf("\n%-46s %-10s %s\n", "median of each", "MiB/s", "CPU s/GiB: both clients / relay");
    for (const auto& kind : kinds)
        std::printf("%-46s %7.1f    %.2f / %.2f\n", kind.label, median(kind.rates),
                    median(kind.cpu) / gib, median(kind.relayCpu) / gib);
    const double plainOn = median(kinds[1].rates), sealedOn = median(kinds[2].rates);
    std::printf("encrypted against plain (both with progress and SHA-256): %+.1f %% rate, "
                "%+.2f CPU s/GiB; %llu progress reports in all\n",
                (sealedOn / plainOn - 1) * 100, (median(kinds[2].cpu) - median(kinds[1].cpu)) / gib,
                static_cast<unsigned long long>(reports.load()));
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "client_transfer: %s\n", e.what());
    return 1;
}
