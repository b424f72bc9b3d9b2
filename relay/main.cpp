// ferrovane-relay: parses the command line, prepares TLS (or a development
// CA), listens, and runs the relay on a pool of threads until SIGINT or
// SIGTERM. Exit status 0 after a signal, 2 for a bad option, an unusable
// certificate or a port that cannot be had.
#include "devca/devca.hpp"
#include "relay/log.hpp"
#include "relay/options.hpp"
#include "relay/server.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sys/resource.h>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;

// Time allowed for sessions to end after a signal.
constexpr std::chrono::seconds kShutdownWait{3};

int fail(const std::string& text) {
    std::fprintf(stderr, "ferrovane-relay: %s\n", text.c_str());
    return 2;
}

// Each connection holds a descriptor; take all the system allows.
void raiseDescriptorLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

bool loadCertificate(asio::ssl::context& tls, const relay::Options& o, std::string& why) {
    boost::system::error_code ec;
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                    ec);
    // Idle connections hand their TLS record buffers back (about 34 KiB each).
    SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    tls.use_certificate_chain_file(o.cert.string(), ec);
    if (ec) {
        why = "cannot use certificate " + o.cert.string() + ": " + ec.message();
        return false;
    }
    tls.use_private_key_file(o.key.string(), asio::ssl::context::pem, ec);
    if (ec) {
        why = "cannot use key " + o.key.string() + ": " + ec.message();
        return false;
    }
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
        why = "key " + o.key.string() + " does not match certificate " + o.cert.string();
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = relay::parseOptions(args);
    if (std::holds_alternative<relay::ShowHelp>(parsed)) {
        std::cout << relay::usageText();
        return 0;
    }
    if (auto* error = std::get_if<std::string>(&parsed))
        return fail(*error + " (see --help)");
    relay::Options options = std::get<relay::Options>(parsed);

    if (!options.devCaDir.empty()) {
        std::error_code absoluteError;
        auto absolute = std::filesystem::absolute(options.devCaDir, absoluteError);
        if (!absoluteError)
            options.devCaDir = absolute;
        devca::Files files;
        devca::Request request;
        request.dnsNames = {"localhost"};
        request.ipAddresses = {"127.0.0.1", "::1"};
        if (auto ec = devca::create(options.devCaDir, request, files))
            return fail("cannot create the development CA in " + options.devCaDir.string() + ": " +
                        ec.message());
        options.cert = files.cert;
        options.key = files.key;
        relay::log("development mode: clients trust " + files.ca.string() +
                   " with SSL_CERT_FILE=" + files.ca.string());
    }

    asio::ssl::context tls(asio::ssl::context::tls_server);
    std::string why;
    if (!loadCertificate(tls, options, why))
        return fail(why);

    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    unsigned threads =
        options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(threads));
    relay::Server server(io, tls, options.limits);
    if (!server.listen(options.listen, options.port, why))
        return fail(why);

    relay::log("listening on " + relay::endpointText(server.localEndpoint()));

    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::steady_timer drain(io);
    auto deadline = std::chrono::steady_clock::now();
    std::function<void()> waitForDrain = [&] {
        drain.expires_after(std::chrono::milliseconds(50));
        drain.async_wait([&](const boost::system::error_code& ec) {
            if (ec)
                return;
            if (server.liveSessions() == 0 || std::chrono::steady_clock::now() > deadline)
                io.stop();
            else
                waitForDrain();
        });
    };
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec)
            return;
        relay::log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        deadline = std::chrono::steady_clock::now() + kShutdownWait;
        server.stop();
        waitForDrain();
    });

    server.start();
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i)
        pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool)
        t.join();
    relay::log("stopped");
    return 0;
}
