// Relay benchmark (prints figures; not a test): what idle TLS WebSockets cost
// the real ferrovane-relay, and whether it hands the memory back after they
// close. Opens N idle WebSockets from many loopback source addresses, prints
// the relay's RSS (from /proc) at start, after 1,000 and after N, the cost per
// connection, then drops them all and prints RSS right after and `settle`
// seconds later, each against its target.
//
// Run a Release build:
//   relay_idle_memory [N, default 10000] [settle s, default 60] [relay binary]
// (the last to compare another build of the relay).
#include "proc_status.hpp"
#include "support/raw_ws_client.hpp"
#include "support/relay_process.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

const std::filesystem::path kRelay = FERROVANE_RELAY_BINARY;

// Connections per source address, under the relay's per-address limit below.
constexpr std::size_t kPerSource = 100;
constexpr double kTargetPerConnectionKiB = 32;
constexpr double kTarget10kMiB = 400;
constexpr double kTargetSettledMiB = 64;

long rssKiB(pid_t pid) {
    return benchsupport::procStatusKiB(pid, "VmRSS");
}

void raiseDescriptorLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

std::string sourceAddress(std::size_t i) {
    const std::size_t n = 10 + i / kPerSource; // 127.0.0.10 and up
    return "127.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t total = argc > 1 ? std::stoul(argv[1]) : 10000;
    const int settle = argc > 2 ? std::stoi(argv[2]) : 60;
    const std::filesystem::path binary = argc > 3 ? argv[3] : kRelay.string();
    raiseDescriptorLimit();
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure as soon as it is known

    // The log limit stays out of the way: the disconnect lines say when all have closed.
    testsupport::RelayProcess relay(binary, {"--max-connections", std::to_string(total + 100),
                                             "--max-per-address", std::to_string(kPerSource + 10),
                                             "--log-rate", "1000000"});
    testsupport::RawTlsContext tls;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long start = rssKiB(relay.pid());
    std::printf("relay RSS at start: %.1f MiB\n", start / 1024.0);

    std::vector<testsupport::RawWsClient> clients;
    clients.reserve(total);
    long at1k = -1;
    const auto opening = std::chrono::steady_clock::now();
    while (clients.size() < total) {
        clients.emplace_back(tls, sourceAddress(clients.size()), relay.port());
        if (!clients.back().ok()) {
            std::fprintf(stderr, "connection %zu failed: %s\n", clients.size(),
                         clients.back().error().c_str());
            return 1;
        }
        if (clients.size() == 1000 || clients.size() == total) {
            std::this_thread::sleep_for(std::chrono::seconds(2)); // the last sessions settle
            const long now = rssKiB(relay.pid());
            const double each = double(now - start) / double(clients.size());
            std::printf("relay RSS with %zu idle WebSockets: %.1f MiB (%.1f KiB each, target "
                        "<= %.0f KiB: %s)\n",
                        clients.size(), now / 1024.0, each, kTargetPerConnectionKiB,
                        verdict(each <= kTargetPerConnectionKiB));
            if (clients.size() == 1000)
                at1k = now;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
    const long peak = rssKiB(relay.pid());
    if (total > 1000)
        std::printf("cost of WebSockets 1,001..%zu: %.1f KiB each\n", total,
                    double(peak - at1k) / double(total - 1000));
    if (total == 10000)
        std::printf("10,000 idle WebSockets: %.1f MiB (target <= %.0f MiB: %s)\n", peak / 1024.0,
                    kTarget10kMiB, verdict(peak / 1024.0 <= kTarget10kMiB));
    std::printf("(opened in %.1f s)\n", seconds);

    clients.clear();
    if (!relay.waitForLog("disconnect", std::chrono::seconds(120), total))
        std::printf("not every disconnect was logged within 120 s\n");
    std::printf("relay RSS when all have closed: %.1f MiB\n", rssKiB(relay.pid()) / 1024.0);
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const long settled = rssKiB(relay.pid());
    const double above = (settled - start) / 1024.0;
    std::printf("relay RSS %d s later: %.1f MiB, %.1f MiB above start (target <= %.0f MiB: %s)\n",
                settle, settled / 1024.0, above, kTargetSettledMiB,
                verdict(above <= kTargetSettledMiB));
    return 0;
}
