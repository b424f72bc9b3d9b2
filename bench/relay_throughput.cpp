// Relay benchmark (prints figures; not a test): one 1 GiB transfer on loopback
// from an uploading app::Client through ferrovane-relay to a downloading
// libcurl GET, beside curl fetching the same file from nginx over HTTPS in the
// same run; and the relay's peak RSS for a 10 MiB and a 1 GiB transfer, each on
// a fresh relay, to show that memory does not grow with the file.
//
// Run a Release build: bench/relay_throughput [size in MiB, default 1024].
#include "proc_status.hpp"
#include "relay_transfer.hpp"
#include "support/dev_certs.hpp"
#include "support/relay_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using benchsupport::kMiB;
using benchsupport::makeFile;
using benchsupport::transferThroughRelay;

// VmHWM of a process in KiB: its peak resident set.
long peakRssKiB(pid_t pid) {
    return benchsupport::procStatusKiB(pid, "VmHWM");
}

std::uint16_t freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// nginx serving `root` over HTTPS on loopback for its lifetime.
class Nginx {
public:
    Nginx(const std::filesystem::path& dir, const std::filesystem::path& root,
          const devca::Files& certs)
        : port_(freePort()) {
        auto conf = dir / "nginx.conf";
        std::ofstream(conf) << "daemon off;\nworker_processes auto;\npid " << (dir / "nginx.pid")
                            << ";\nerror_log " << (dir / "error.log")
                            << ";\nevents {}\nhttp {\n access_log off;\n sendfile on;\n"
                            << " client_body_temp_path " << dir << ";\n"
                            << " server {\n  listen 127.0.0.1:" << port_ << " ssl;\n"
                            << "  ssl_certificate " << certs.cert << ";\n"
                            << "  ssl_certificate_key " << certs.key << ";\n"
                            << "  root " << root << ";\n }\n}\n";
        auto errors = (dir / "error.log").string();
        auto prefix = dir.string();
        auto confText = conf.string();
        pid_ = fork();
        if (pid_ == 0) {
            execlp("nginx", "nginx", "-p", prefix.c_str(), "-e", errors.c_str(), "-c",
                   confText.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready when it answers.
        for (int i = 0; i < 200; ++i) {
            if (std::system(("curl -s -o /dev/null --cacert " + certs.ca.string() +
                             " https://localhost:" + std::to_string(port_) + "/")
                                .c_str()) == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("nginx did not start");
    }
    ~Nginx() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

double curlFromNginx(const Nginx& nginx, const devca::Files& certs, const std::string& name) {
    std::string command = "curl -s -o /dev/null -w '%{speed_download} %{size_download}' --cacert " +
                          certs.ca.string() + " https://localhost:" + std::to_string(nginx.port()) +
                          "/" + name;
    FILE* p = popen(command.c_str(), "r");
    double speed = 0, size = 0;
    if (!p || std::fscanf(p, "%lf %lf", &speed, &size) != 2)
        throw std::runtime_error("curl from nginx failed");
    pclose(p);
    return speed / 1e6;
}

} // namespace

int main(int argc, char** argv) try {
    const std::uint64_t bigMiB = argc > 1 ? std::stoull(argv[1]) : 1024;
    const std::filesystem::path relayBinary = FERROVANE_RELAY_BINARY;
    testsupport::TempDir dir("ferrovane-bench");
    std::filesystem::permissions(
        dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec);
    auto small = dir / "small.bin";
    auto big = dir / "big.bin";
    makeFile(small, 10 * kMiB);
    makeFile(big, bigMiB * kMiB);
    chmod(small.c_str(), 0644);
    chmod(big.c_str(), 0644);

    std::printf("ferrovane-relay benchmark: %llu MiB on loopback, %u cores\n",
                static_cast<unsigned long long>(bigMiB), std::thread::hardware_concurrency());

    long smallPeak = 0, startRss = 0, bigPeak = 0;
    double relaySpeed = 0, relaySeconds = 0;
    {
        testsupport::RelayProcess relay(relayBinary);
        testsupport::TrustCa trust(relay.caFile());
        transferThroughRelay(relay.endpoint(), small);
        smallPeak = peakRssKiB(relay.pid());
    }
    {
        testsupport::RelayProcess relay(relayBinary);
        testsupport::TrustCa trust(relay.caFile());
        startRss = peakRssKiB(relay.pid());
        auto r = transferThroughRelay(relay.endpoint(), big);
        bigPeak = peakRssKiB(relay.pid());
        relaySeconds = r.seconds;
        relaySpeed = static_cast<double>(r.bytes) / r.seconds / 1e6;
    }

    testsupport::DevCerts certs;
    Nginx nginx(dir.path(), dir.path(), certs.files());
    double nginxSpeed = curlFromNginx(nginx, certs.files(), "big.bin");

    std::printf("relay, Client -> relay -> libcurl GET: %8.1f MB/s  (%.2f s)\n", relaySpeed,
                relaySeconds);
    std::printf("nginx -> curl over HTTPS (reference):  %8.1f MB/s\n", nginxSpeed);
    std::printf("relay peak RSS: after start %.1f MiB, 10 MiB transfer %.1f MiB, %llu MiB "
                "transfer %.1f MiB\n",
                startRss / 1024.0, smallPeak / 1024.0, static_cast<unsigned long long>(bigMiB),
                bigPeak / 1024.0);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "relay_throughput: %s\n", e.what());
    return 1;
}
