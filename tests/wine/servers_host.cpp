// Runs a Windows test program under Wine against real Linux servers: starts the
// relay, nginx (one with a good certificate, one for another host name), a server
// that cuts its answer short, tinyproxy and microsocks, all native on loopback;
// names them in the environment (servers.hpp) and runs the command given after
// "--", whose exit status it returns. The servers stop when the command ends.
//
//   wine_servers_host --relay BIN -- scripts/wine-run client_network_tests.exe
#include "servers.hpp"
#include "support/child_process.hpp"
#include "support/dev_certs.hpp"
#include "support/https_nginx.hpp"
#include "support/https_script_server.hpp"
#include "support/proxies.hpp"
#include "support/relay_process.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace testsupport;
using namespace winetest;

// Wine shows the Linux root as drive Z:.
std::string windowsPath(const std::filesystem::path& path) {
    std::string text = "Z:" + std::filesystem::absolute(path).string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

void name(const char* variable, const std::string& value) {
    ::setenv(variable, value.c_str(), 1);
    std::printf("%s=%s\n", variable, value.c_str());
}

// The command's own output stays ours; ctest's time-out ends a command that hangs.
constexpr auto kCommandLimit = std::chrono::hours(1);

int run(const std::vector<std::string>& argv) {
    std::fflush(stdout);
    std::optional<ChildProcess> command;
    try {
        command.emplace(argv, ChildProcess::Options{});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 127;
    }
    const auto status = command->wait(kCommandLimit);
    if (!status) {
        std::fprintf(stderr, "%s did not end\n", argv[0].c_str());
        return 1;
    }
    if (command->endedBySignal())
        std::fprintf(stderr, "%s ended by signal %d\n", argv[0].c_str(), *status - 128);
    return *status;
}

int host(const std::string& relayBinary, const std::vector<std::string>& command) {
    RelayProcess relay(relayBinary);
    name(relayVar, relay.endpoint());
    name(relayCaVar, windowsPath(relay.caFile()));

    DevCerts web;
    HttpsNginx nginx(web.files().cert, web.files().key,
                     "gzip on; gzip_types *; gzip_min_length 1;\n");
    std::string text;
    for (int line = 0; text.size() < textSize; ++line)
        text += "line " + std::to_string(line) + " of a text that gzip shrinks well\n";
    text.resize(textSize);
    writeFile(nginx.root() / "text.txt", text);
    writeFile(nginx.root() / "data.bin", randomBytes(binarySize, 11));
    name(webVar, nginx.endpoint());
    name(webCaVar, windowsPath(web.files().ca));
    name(webRootVar, windowsPath(nginx.root()));

    devca::Request otherHost;
    otherHost.dnsNames = {"relay.example.org"};
    otherHost.ipAddresses = {};
    DevCerts wrongName(otherHost);
    HttpsNginx wrongHost(wrongName.files().cert, wrongName.files().key);
    writeFile(wrongHost.root() / "data.bin", "must never arrive");
    name(wrongHostVar, wrongHost.endpoint());
    name(wrongHostCaVar, windowsPath(wrongName.files().ca));

    HttpsScriptServer cut(web.serverContext(), [](const std::string&) {
        return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cutAnnounced) +
                                 "\r\n\r\n" + std::string(cutAnnounced / 2, 'c'),
                             ScriptedReply::Ending::DropTcp};
    });
    name(cutVar, cut.endpoint());

    // A configuration that would allow no handshake with these servers, were it read.
    TempDir settings("ferrovane-openssl-conf");
    writeFile(settings / "openssl.cnf", "openssl_conf = init\n[init]\nssl_conf = ssl\n"
                                        "[ssl]\nsystem_default = tls\n"
                                        "[tls]\nMaxProtocol = TLSv1\nCipherString = eNULL\n");
    name("OPENSSL_CONF", windowsPath(settings / "openssl.cnf"));
    name("OPENSSL_MODULES", windowsPath(settings.path()));

    TinyProxy proxy({}, Credentials{proxyUser, proxyPassword});
    name(httpProxyVar, "127.0.0.1:" + std::to_string(proxy.port()));
    MicroSocks socks;
    name(socksProxyVar, "127.0.0.1:" + std::to_string(socks.port()));

    const int status = run(command);
    if (status != 0)
        std::fprintf(stderr, "relay log:\n%s\ntinyproxy log:\n%s\n", relay.log().c_str(),
                     proxy.log().c_str());
    return status;
}

} // namespace

int main(int argc, char** argv) {
    std::string relayBinary;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--relay" && i + 1 < argc) {
            relayBinary = argv[++i];
        } else if (arg == "--") {
            command.assign(argv + i + 1, argv + argc);
            break;
        }
    }
    if (relayBinary.empty() || command.empty()) {
        std::fprintf(stderr, "usage: %s --relay BIN -- COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    try {
        return host(relayBinary, command);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the servers did not start: %s\n", e.what());
        return 1;
    }
}
