// Relay benchmark (prints figures; not a test). Moves one file over loopback
// with four systems, interleaved: every round measures each system once, one
// after the other, the order turning by one each round, so that machine noise
// weighs on all alike:
//   curl <- nginx                              one HTTPS hop
//   curl <- nginx proxy <- nginx               two HTTPS hops
//   Client -> ferrovane-relay -> libcurl       the desktop client's path
//   wormhole send -> transit relay -> receive  magic-wormhole on its own servers
// For each it prints the median MB/s with the range, the median CPU seconds
// per GiB of sender, middle and receiver, and the MB/s ratio to the two-hop
// nginx taken round by round. Before the rounds, the relay's peak RSS for a
// 10 MiB and a big transfer, each on a fresh relay, shows that its memory does
// not grow with the file.
//
// Run a Release build: relay_throughput [size in MiB, default 1024] [rounds, default 5].
// It starts itself again as "--role upload|download ..." for the two ends of
// the ferrovane path (relay_roles.hpp).
#include "app/client.hpp"
#include "ferrovane_system.hpp"
#include "nginx_systems.hpp"
#include "proc_status.hpp"
#include "relay_roles.hpp"
#include "relay_transfer.hpp"
#include "support/dev_certs.hpp"
#include "support/relay_process.hpp"
#include "support/temp_dir.hpp"
#include "throughput_table.hpp"
#include "wormhole_system.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using benchsupport::kMiB;
namespace fs = std::filesystem;

constexpr std::size_t kTwoHops = 1; // the reference row of the table

long peakRssKiB(pid_t pid) {
    return benchsupport::procStatusKiB(pid, "VmHWM");
}

// nginx's workers run as another user when we are root: they must reach the files.
void openToAll(const fs::path& path) {
    using fs::perms;
    fs::permissions(path, perms::group_read | perms::others_read, fs::perm_options::add);
    if (fs::is_directory(path))
        fs::permissions(path, perms::group_exec | perms::others_exec, fs::perm_options::add);
}

struct PeakRss {
    long afterStart = 0, small = 0, big = 0;
};

// Each transfer on a fresh relay, with both digests compared.
PeakRss measurePeakRss(const benchsupport::RelayRun& smallRun,
                       const benchsupport::RelayRun& bigRun) {
    const fs::path relayBinary = FERROVANE_RELAY_BINARY;
    PeakRss peak;
    {
        testsupport::RelayProcess relay(relayBinary);
        benchsupport::transferThroughRelayProcesses(relay, smallRun);
        peak.small = peakRssKiB(relay.pid());
    }
    testsupport::RelayProcess relay(relayBinary);
    peak.afterStart = peakRssKiB(relay.pid());
    benchsupport::transferThroughRelayProcesses(relay, bigRun);
    peak.big = peakRssKiB(relay.pid());
    return peak;
}

} // namespace

int main(int argc, char** argv) try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--role")
        return benchsupport::runRole(args);
    // A child that ends early must not end us through a write to its pipe.
    std::signal(SIGPIPE, SIG_IGN);

    const std::uint64_t sizeMiB = !args.empty() ? std::stoull(args[0]) : 1024;
    const int rounds = args.size() > 1 ? std::stoi(args[1]) : 5;
    if (sizeMiB == 0 || rounds < 1)
        throw std::invalid_argument("usage: relay_throughput [MiB > 0] [rounds > 0]");

    testsupport::TempDir dir("ferrovane-bench");
    openToAll(dir.path());
    const auto small = dir / "small.bin";
    const auto big = dir / "big.bin";
    benchsupport::makeFile(small, 10 * kMiB);
    benchsupport::makeFile(big, sizeMiB * kMiB);
    openToAll(small);
    openToAll(big);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const auto rolesLog = dir / "roles.log";

    std::printf("relay_throughput: %llu MiB over loopback, %d rounds, %u cores\n",
                static_cast<unsigned long long>(sizeMiB), rounds,
                std::thread::hardware_concurrency());
    std::fflush(stdout);

    const auto peak = measurePeakRss({self, small, rolesLog, true}, {self, big, rolesLog, true});

    testsupport::DevCerts certs;
    const benchsupport::NginxFiles nginxFiles{dir.path(), big.filename().string(), certs.files().ca,
                                              certs.files().cert, certs.files().key};
    std::vector<std::unique_ptr<benchsupport::TransferSystem>> systems;
    systems.push_back(std::make_unique<benchsupport::NginxOneHop>(nginxFiles));
    systems.push_back(std::make_unique<benchsupport::NginxTwoHops>(nginxFiles));
    systems.push_back(std::make_unique<benchsupport::FerrovaneRelayPath>(
        FERROVANE_RELAY_BINARY, benchsupport::RelayRun{self, big, rolesLog, false}));
    std::vector<benchsupport::SystemResults> results;
    for (const auto& s : systems)
        results.push_back({s->name(), s->hasMiddle(), {}, {}});
    if (const auto tools = benchsupport::findWormholeTools()) {
        systems.push_back(std::make_unique<benchsupport::WormholePath>(*tools, big));
        results.push_back({systems.back()->name(), true, {}, {}});
    } else {
        results.push_back(
            {"wormhole send -> transit relay -> receive", true, {}, "n/a (not installed)"});
    }

    // Progress on standard error; the table alone on standard output.
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "round %d:", round + 1);
        for (std::size_t k = 0; k < systems.size(); ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(round)) % systems.size();
            const auto sample = systems[i]->measure();
            results[i].samples.push_back(sample);
            std::fprintf(stderr, "  %s %.0f MB/s;", systems[i]->name().c_str(),
                         benchsupport::megabytesPerSecond(sample));
        }
        std::fprintf(stderr, "\n");
    }

    std::printf("\n");
    benchsupport::printTable(results, kTwoHops, "2-hop nginx");
    std::printf("\nsender:   nginx / the uploading Client / wormhole send\n"
                "middle:   the nginx proxy / ferrovane-relay / wormhole's transit relay and "
                "mailbox server\n"
                "receiver: curl / the downloading process (WebSocket and libcurl) / wormhole "
                "receive (into /dev/shm)\n"
                "MB/s from curl's start, the relay path's acceptance, wormhole's transit "
                "connection, to the last byte;\n"
                "CPU over each process's whole life (start-up and key exchange included)\n");
    std::printf("relay peak RSS (VmHWM), each on a fresh relay: after start %.1f MiB, 10 MiB "
                "transfer %.1f MiB, %llu MiB transfer %.1f MiB\n",
                peak.afterStart / 1024.0, peak.small / 1024.0,
                static_cast<unsigned long long>(sizeMiB), peak.big / 1024.0);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "relay_throughput: %s\n", e.what());
    return 1;
}
