// Client transfer benchmark (prints figures; not a test): a file moved through
// ferrovane-relay on loopback between two app::Clients, the download written to
// disk as the desktop client does, with the window's progress reports and the
// SHA-256 of both sides switched on, and off, and on with the file end-to-end
// encrypted. Runs alternate between the three, so that a noisy machine weighs on all
// alike; the median of each is printed.
//
// Run a Release build: bench/client_transfer [size in MiB, default 1024] [runs, default 3].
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
    benchsupport::TransferSettings plain;
    plain.saveTo = dir / "saved.bin";
    benchsupport::TransferSettings watched = plain;
    const auto count = [&reports](const app::ProgressReport&) { ++reports; };
    watched.upload.progress = count;
    watched.upload.sha256 = true;
    watched.download.progress = count;
    watched.download.sha256 = true;
    benchsupport::TransferSettings sealed = watched;
    sealed.sealed = true;

    enum Kind { Off, On, Sealed };
    const char* names[] = {"off", "on", "on, sealed"};
    const benchsupport::TransferSettings* settings[] = {&plain, &watched, &sealed};
    std::vector<double> rates[3], cpus[3];
    for (int run = 0; run < runs; ++run) {
        for (const Kind kind : {Off, On, Sealed}) {
            const double cpuBefore = cpuSeconds();
            const auto r =
                benchsupport::transferThroughRelay(relay.endpoint(), file, *settings[kind]);
            const double cpu = cpuSeconds() - cpuBefore;
            cpus[kind].push_back(cpu);
            if (kind != Off && (r.sentSha256.size() != 64 || r.sentSha256 != r.receivedSha256))
                throw std::runtime_error("the two digests differ");
            const double rate = static_cast<double>(r.bytes) / r.seconds / kMiB;
            rates[kind].push_back(rate);
            std::printf("  run %d, progress and SHA-256 %-10s: %7.1f MiB/s (%.2f s, clients' CPU "
                        "%.2f s)\n",
                        run + 1, names[kind], rate, r.seconds, cpu);
        }
    }
    const auto& plainRates = rates[Off];
    const auto& watchedRates = rates[On];
    const auto& plainCpu = cpus[Off];
    const auto& watchedCpu = cpus[On];
    const double off = median(plainRates), on = median(watchedRates);
    std::printf("median, progress and SHA-256 off: %7.1f MiB/s, clients' CPU %.2f s\n", off,
                median(plainCpu));
    std::printf("median, progress and SHA-256 on:  %7.1f MiB/s, clients' CPU %.2f s  (%+.1f %% "
                "rate, %llu progress reports in %d runs)\n",
                on, median(watchedCpu), (on / off - 1) * 100,
                static_cast<unsigned long long>(reports.load()), runs);
    const double sealedRate = median(rates[Sealed]);
    std::printf("median, end-to-end encrypted:     %7.1f MiB/s, clients' CPU %.2f s  (%+.1f %% "
                "rate against the same transfer plain)\n",
                sealedRate, median(cpus[Sealed]), (sealedRate / on - 1) * 100);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "client_transfer: %s\n", e.what());
    return 1;
}
