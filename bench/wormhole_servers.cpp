/*
 * Finds the installed wormhole programs and runs the two servers as child processes on loopback
 * ports. findWormholeTools must succeed first, since its paths start the servers; the constructor
 * returns only once both accept connections. The ports found on the way then make up the addresses
 * handed to the clients.
 */
#include "wormhole_servers.hpp"

#include "proc_cpu.hpp"
#include "support/loopback_port.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace benchsupport {

namespace {

// Looks in /usr/bin first; an empty string means that neither directory has the program.
std::string programPath(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"})
        if (auto path = std::filesystem::path(dir) / name; std::filesystem::exists(path))
            return path.string();
    return {};
}

// A stream from popen must be closed with pclose, which also waits for the child process.
struct PipeCloser {
    void operator()(std::FILE* f) const { pclose(f); }
};

// Whether `twist --help` lists both plugins.
bool hasPlugins(const std::string& twist) {
    std::unique_ptr<std::FILE, PipeCloser> p(popen((twist + " --help 2>&1").c_str(), "r"));
    if (!p)
        return false;
    std::string text;
    char buffer[4096];
    // All output is gathered before the search, because a plugin's name could be split between two
    // reads.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p.get()))
        text.append(buffer, n);
    return text.find("wormhole-mailbox") != std::string::npos &&
           text.find("transitrelay") != std::string::npos;
}

// Starts `plugin` of twist on fresh ports until it accepts.
unsigned short start(std::optional<testsupport::ChildProcess>& process,
                     const std::vector<std::string>& head, const std::vector<std::string>& tail,
                     const std::filesystem::path& log) {
    // A port found free can be taken by another process before twist binds it, so each of the five
    // attempts asks for a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const unsigned short port = testsupport::freeLoopbackPort();
        auto argv = head;
        argv.push_back("--port=tcp:" + std::to_string(port) + ":interface=127.0.0.1");
        argv.insert(argv.end(), tail.begin(), tail.end());
        process.emplace(argv, log);
        // An accepting port is not proof enough: it may belong to someone else while our child has
        // already ended.
        if (process->waitUntilAccepting(port) && process->running())
            return port;
        process.reset();
    }
    throw std::runtime_error(head.back() + " did not start; see " + log.string());
}

} // namespace

std::optional<WormholeTools> findWormholeTools() {
    WormholeTools tools{programPath("wormhole"), programPath("twist3")};
    // twist3 is preferred, with plain twist as the fallback.
    if (tools.twist.empty())
        tools.twist = programPath("twist");
    if (tools.wormhole.empty() || tools.twist.empty() || !hasPlugins(tools.twist))
        return std::nullopt;
    return tools;
}

WormholeServers::WormholeServers(const WormholeTools& tools) {
    mailboxPort_ =
        start(mailbox_, {tools.twist, "wormhole-mailbox"},
              {"--channel-db=" + (dir_ / "mailbox.sqlite").string()}, dir_ / "mailbox.log");
    transitPort_ = start(transit_, {tools.twist, "transitrelay"}, {}, dir_ / "transit.log");
}

std::string WormholeServers::mailboxUrl() const {
    return "ws://127.0.0.1:" + std::to_string(mailboxPort_) + "/v1";
}

std::string WormholeServers::transitHelper() const {
    return "tcp:127.0.0.1:" + std::to_string(transitPort_);
}

// A running total since the servers started; the cost of one transfer is the difference between
// two calls.
double WormholeServers::cpuSeconds() const {
    return cpuSecondsOf(mailbox_->pid()) + cpuSecondsOf(transit_->pid());
}

} // namespace benchsupport
