// Downloads that ask before their acceptance (benchmark; prints figures, not a
// test). A relay holds many channels; GETs for an offer that is never accepted
// wait their 5 s and then get 404. It prints the relay's CPU over those waits and
// what a create costs another client meanwhile, against the same without them.
//
//   acceptance_waits [--channels N] [--addresses A] [--per-address G] [--creates C]
//                    [--relay BINARY]
//
// N idle channels (2,000) from as many clients on 100 loopback addresses; the GETs
// come from A addresses (16) with G each (16, the most one address may have
// waiting); C creates and closes (200) on one connection are timed, before and
// while the GETs wait; BINARY is another relay to measure (the built one by
// default). Run a Release build.
#include "app/protocol.hpp"
#include "app/url.hpp"
#include "proc_cpu.hpp"
#include "sample_stats.hpp"
#include "support/bound_client.hpp"
#include "support/relay_process.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testsupport::BoundClient;

struct Settings {
    int channels = 2000;
    int addresses = 16;
    int perAddress = 16;
    int creates = 200;
    std::string relay = FERROVANE_RELAY_BINARY;
};

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--relay") {
            s.relay = argv[i + 1];
            continue;
        }
        const int value = std::atoi(argv[i + 1]);
        if (value <= 0)
            throw std::runtime_error("not a positive number: " + std::string(argv[i + 1]));
        if (name == "--channels")
            s.channels = value;
        else if (name == "--addresses")
            s.addresses = value;
        else if (name == "--per-address")
            s.perAddress = value;
        else if (name == "--creates")
            s.creates = value;
        else
            throw std::runtime_error("unknown option " + name);
    }
    return s;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::unique_ptr<BoundClient> webSocketFrom(const std::string& source, std::uint16_t port) {
    auto c = std::make_unique<BoundClient>(source, port);
    if (!c->startTls(20s) || !c->openWebSocket(20s))
        throw std::runtime_error("no WebSocket from " + source);
    return c;
}

std::string expect(BoundClient& c, const std::string& prefix) {
    auto m = c.next(20s);
    if (!m || m->rfind(prefix, 0) != 0)
        throw std::runtime_error("expected " + prefix + ", got " + (m ? *m : "nothing"));
    return *m;
}

// Milliseconds of each create and close in turn on one connection.
std::vector<double> timeCreates(BoundClient& c, int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto began = Clock::now();
        c.send(app::composeCreateShortId());
        const auto id = app::createdChannelId(expect(c, "Created "));
        ms.push_back(seconds(Clock::now() - began) * 1000);
        c.send(app::composeCloseId(id));
    }
    return ms;
}

// The download target of an offer: the URL's path.
std::string targetOf(const std::string& key, const std::string& name) {
    const auto url = app::downloadUrl("localhost:1", key, name);
    return url.substr(url.find("/download/"));
}

struct Waits {
    int waited = 0; // answered after most of the 5 s
    int early = 0;  // answered at once
    int none = 0;   // no answer
};

// Every GET at once, each on its own connection and thread; returns when all
// are answered.
Waits getAll(const Settings& s, std::uint16_t port, const std::string& target) {
    std::atomic<int> waited{0}, early{0}, none{0};
    std::vector<std::thread> threads;
    for (int a = 0; a < s.addresses; ++a)
        for (int g = 0; g < s.perAddress; ++g)
            threads.emplace_back([&, a] {
                try {
                    BoundClient c("127.0.4." + std::to_string(a + 1), port);
                    if (!c.startTls(20s))
                        return ++none, void();
                    const auto began = Clock::now();
                    const auto status = c.get(target, 20s);
                    if (status.empty())
                        ++none;
                    else if (Clock::now() - began > 4s)
                        ++waited;
                    else
                        ++early;
                } catch (const std::exception&) {
                    ++none;
                }
            });
    for (auto& t : threads)
        t.join();
    return {waited.load(), early.load(), none.load()};
}

void printCreates(const char* when, const std::vector<double>& ms) {
    const auto spread = benchsupport::spreadOf(ms);
    std::printf("  create+close on one connection, %-22s p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                when, spread.median, benchsupport::percentile(ms, 0.99), spread.max);
}

} // namespace

int main(int argc, char** argv) try {
    const auto s = parse(argc, argv);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    testsupport::RelayProcess relay(
        s.relay,
        {"--max-channels", std::to_string(s.channels + 1000), "--max-connections",
         std::to_string(s.channels + s.addresses * s.perAddress + 1000),
         "--max-channels-per-address", "64", "--max-per-address", "64", "--log-rate", "1000000"});
    const auto port = relay.port();

    std::vector<std::unique_ptr<BoundClient>> idle;
    for (int i = 0; i < s.channels; ++i) {
        idle.push_back(webSocketFrom("127.0.3." + std::to_string(i % 100 + 1), port));
        idle.back()->send(app::composeCreateShortId());
        expect(*idle.back(), "Created ");
    }

    // One joined channel whose offer is never accepted.
    auto uploader = webSocketFrom("127.0.5.1", port);
    auto receiver = webSocketFrom("127.0.5.2", port);
    uploader->send(app::composeCreateShortId());
    const auto id = app::createdChannelId(expect(*uploader, "Created "));
    receiver->send(app::composeJoinId(id));
    expect(*receiver, "AskPin");
    const auto ask = app::parseAskJoin(expect(*uploader, "AskJoin "));
    if (!ask)
        throw std::runtime_error("no PIN");
    receiver->send(app::composePin(id, ask->pin));
    expect(*uploader, "Joined");
    expect(*receiver, "Joined");
    uploader->send(app::composeFileMetadata(id, 1 << 20, "application/octet-stream", "a.bin"));
    const auto offer = app::parseMetadata(expect(*receiver, "Metadata "));
    if (!offer)
        throw std::runtime_error("no offer");
    const auto target = targetOf(offer->key, offer->fileName);

    auto creator = webSocketFrom("127.0.6.1", port);
    std::printf("acceptance_waits: %d idle channels, %d GETs from %d addresses waiting for an "
                "acceptance that never comes\n",
                s.channels, s.addresses * s.perAddress, s.addresses);

    const auto quiet = timeCreates(*creator, s.creates);

    // The GETs alone: the relay's CPU over their wait.
    double cpu = benchsupport::cpuSecondsOf(relay.pid());
    auto began = Clock::now();
    const auto alone = getAll(s, port, target);
    const double cpuAlone = benchsupport::cpuSecondsOf(relay.pid()) - cpu;
    const double wallAlone = seconds(Clock::now() - began);

    // Again, with the creates timed meanwhile.
    std::vector<double> busy;
    std::thread gets([&] { getAll(s, port, target); });
    std::this_thread::sleep_for(1s); // every GET is waiting
    busy = timeCreates(*creator, s.creates);
    gets.join();

    std::printf("  GETs answered after their wait %d, at once %d, not at all %d\n", alone.waited,
                alone.early, alone.none);
    std::printf("  relay CPU while they waited: %.2f s over %.1f s (TLS handshakes and 404s "
                "included)\n",
                cpuAlone, wallAlone);
    printCreates("without waiting GETs:", quiet);
    printCreates("while they wait:", busy);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "acceptance_waits: %s\n", e.what());
    return 1;
}
