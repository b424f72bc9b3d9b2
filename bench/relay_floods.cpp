// Relay flood benchmark (prints figures; not a test), all on loopback with the
// relay's default limits (4096 connections, 32 per address, 8 channels per
// address, 5 log lines a second per address):
//  - the log's growth under creates as fast as possible on one connection;
//  - the relay held full by 130 addresses x 32 idle WebSockets, then the time
//    for a client from a fresh address to connect and get "Created";
//  - the log's growth in bytes a second while the relay is full, under
//    connections opened as fast as possible from the 130 addresses, bare and
//    with the start of a TLS hello;
//  - the relay's RSS before and after.
//
// Run a Release build: bench/relay_floods [relay binary, default the built one].
#include "proc_status.hpp"
#include "support/bound_client.hpp"
#include "support/relay_process.hpp"
#include "websocket/connection.hpp"

#include <arpa/inet.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kCreate = "createShortID";
constexpr int kAddresses = 130;
constexpr int kPerAddress = 32;
constexpr auto kFlood = 5s;

std::string attacker(int i) {
    return "127.0.1." + std::to_string(i + 1);
}

long rssKiB(pid_t pid) {
    return benchsupport::procStatusKiB(pid, "VmRSS");
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Idle WebSockets from many addresses on one thread, a bounded number opening
// at a time.
class Filler {
public:
    explicit Filler(std::uint16_t port) : port_(port) {
        tls_.set_verify_mode(asio::ssl::verify_none);
    }

    // Opens `perAddress` WebSockets from each address; returns how many opened.
    int fill(int addresses, int perAddress) {
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < perAddress; ++i)
                todo_.push_back(attacker(a));
        for (int i = 0; i < 64; ++i)
            openNext();
        io_.run();
        return opened_;
    }

private:
    void openNext() {
        if (todo_.empty())
            return;
        auto source = todo_.back();
        todo_.pop_back();
        auto stream = std::make_shared<websocket::TlsStream>(tcp::socket(io_), tls_);
        auto& socket = stream->next_layer();
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
        socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                             [this, stream](const boost::system::error_code& ec) {
                                 if (ec)
                                     return failed();
                                 stream->async_handshake(
                                     asio::ssl::stream_base::client,
                                     [this, stream](const boost::system::error_code& e) {
                                         if (e)
                                             return failed();
                                         websocket::Connection::Options options;
                                         websocket::asyncHandshakeClient(
                                             std::move(*stream), "localhost", "/ws", options,
                                             Clock::now() + 20s,
                                             [this](const websocket::Failure& failure,
                                                    std::shared_ptr<websocket::Connection> c) {
                                                 if (failure)
                                                     return failed();
                                                 held_.push_back(std::move(c));
                                                 ++opened_;
                                                 openNext();
                                             });
                                     });
                             });
    }
    void failed() { openNext(); }

    std::uint16_t port_;
    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    std::vector<std::string> todo_;
    std::vector<std::shared_ptr<websocket::Connection>> held_;
    int opened_ = 0;
};

// A connection from `source`, optionally with the start of a TLS hello sent;
// -1 when the connect failed.
int openFrom(const std::string& source, std::uint16_t port, bool sendHello) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    if (sendHello)
        (void)::write(fd, "\x16\x03\x01", 3);
    return fd;
}

void closeHard(int fd) {
    linger hard{1, 0}; // RST: no TIME_WAIT, so the ports last the whole flood
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

struct Growth {
    double bytesPerSecond;
    double cycles;
};

template <class Flood> Growth measureLog(const testsupport::RelayProcess& relay, Flood flood) {
    auto before = relay.log().size();
    auto began = Clock::now();
    double cycles = flood(began + kFlood);
    auto elapsed = seconds(Clock::now() - began);
    std::this_thread::sleep_for(1500ms); // the report of what was left out
    auto after = relay.log().size();
    return {static_cast<double>(after - before) / elapsed, cycles / elapsed};
}

// One fresh client: connect, TLS, WebSocket, "Created"; seconds, or -1.
double timeToCreated(const std::string& source, std::uint16_t port) {
    auto began = Clock::now();
    try {
        testsupport::BoundClient c(source, port);
        if (!c.startTls(20s) || !c.openWebSocket(20s))
            return -1;
        c.send(kCreate);
        auto m = c.next(20s);
        if (!m || m->rfind("Created ", 0) != 0)
            return -1;
        return seconds(Clock::now() - began);
    } catch (const std::exception&) {
        return -1;
    }
}

} // namespace

int main(int argc, char** argv) try {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    const std::filesystem::path binary = argc > 1 ? argv[1] : FERROVANE_RELAY_BINARY;

    testsupport::RelayProcess relay(binary);
    std::printf("ferrovane-relay floods: %s, default limits, %u cores\n", binary.c_str(),
                std::thread::hardware_concurrency());
    long rssStart = rssKiB(relay.pid());

    auto creates = measureLog(relay, [&](Clock::time_point until) {
        testsupport::BoundClient c("127.0.3.1", relay.port());
        if (!c.startTls(20s) || !c.openWebSocket(20s))
            return 0.0;
        double sent = 0, answered = 0;
        while (Clock::now() < until) {
            for (int i = 0; i < 100; ++i, ++sent)
                c.send(kCreate);
            while (answered + 200 < sent && c.next(5s))
                ++answered;
        }
        return answered;
    });
    std::printf("log under create flood on one connection: %.0f bytes/s (%.0f creates/s)\n",
                creates.bytesPerSecond, creates.cycles);

    Filler filler(relay.port());
    auto fillBegan = Clock::now();
    int opened = filler.fill(kAddresses, kPerAddress);
    std::printf("held full: %d of %d idle WebSockets open from %d addresses (%.1f s)\n", opened,
                kAddresses * kPerAddress, kAddresses, seconds(Clock::now() - fillBegan));
    long rssFull = rssKiB(relay.pid());

    for (int i = 0; i < 3; ++i) {
        double t = timeToCreated("127.0.2." + std::to_string(i + 1), relay.port());
        if (t < 0)
            std::printf("fresh client %d: no \"Created\" (refused or timed out)\n", i + 1);
        else
            std::printf("fresh client %d: \"Created\" after %.1f ms\n", i + 1, t * 1000);
    }

    auto connectFlood = [&](bool hello) {
        return [&, hello](Clock::time_point until) {
            // Each connection stays open while 256 newer ones are made, long
            // enough for the relay to take it, then is reset.
            std::deque<int> open;
            double n = 0;
            for (int i = 0; Clock::now() < until; ++i) {
                int fd = openFrom(attacker(i % kAddresses), relay.port(), hello);
                if (fd < 0)
                    continue;
                ++n;
                open.push_back(fd);
                if (open.size() > 256) {
                    closeHard(open.front());
                    open.pop_front();
                }
            }
            for (int fd : open)
                closeHard(fd);
            return n;
        };
    };
    auto refused = measureLog(relay, connectFlood(false));
    std::printf("log under connect/refuse flood (full relay): %.0f bytes/s (%.0f connects/s)\n",
                refused.bytesPerSecond, refused.cycles);
    auto hello = measureLog(relay, connectFlood(true));
    std::printf(
        "log under connect/partial-hello flood (full relay): %.0f bytes/s (%.0f connects/s)\n",
        hello.bytesPerSecond, hello.cycles);

    std::printf("relay RSS: after start %.1f MiB, held full %.1f MiB, after the floods %.1f MiB\n",
                rssStart / 1024.0, rssFull / 1024.0, rssKiB(relay.pid()) / 1024.0);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "relay_floods: %s\n", e.what());
    return 1;
}
