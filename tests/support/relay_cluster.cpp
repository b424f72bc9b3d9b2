/*
 * Brings up a whole cluster in the constructor, in the order the parts depend on each other:
 * Redis, whose URL each node needs, then the nodes, whose ports and certificates HAProxy's
 * configuration needs, then HAProxy. A step that fails throws, and what was already started is
 * torn down with the members. These are destroyed in reverse order of declaration, so HAProxy goes
 * first, then the nodes, then Redis, and the folder with the bundle last.
 */
#include "support/relay_cluster.hpp"

#include "support/child_process.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

// The address HAProxy connects to the nodes from.
constexpr const char* kProxySource = "127.0.0.5";

// A file that cannot be opened gives an empty string, not an exception.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// What the command prints on standard output; throws when it fails.
std::string output(const std::vector<std::string>& args) {
    std::string command;
    for (const auto& a : args)
        command += "'" + a + "' "; // the arguments are paths and addresses of our own
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    std::string out;
    std::array<char, 4096> buffer{};
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get()))
        out.append(buffer.data(), n);
    // release() takes the pipe from the unique_ptr, so it is closed once only and the command's
    // exit status can be checked here. The unique_ptr still closes it if reading throws.
    if (pclose(pipe.release()) != 0)
        throw std::runtime_error(command + " failed");
    return out;
}

// The port a node logs for its plain-text listener.
std::uint16_t plainPortOf(const RelayProcess& node) {
    const auto port = portInLog(node.log(), "listening in plain text");
    // Port 0 would otherwise end up in HAProxy's configuration as the node's address.
    if (port == 0)
        throw std::runtime_error("node without a plain-text listener:\n" + node.log());
    return port;
}

} // namespace

bool RelayCluster::available() {
    return RedisServer::available() && !findProgram("haproxy").empty();
}

RelayCluster::RelayCluster(const std::filesystem::path& relayBinary,
                           const std::filesystem::path& haproxyConfigScript, Options options) {
    RedisServer::Options redis;
    redis.extraArgs = options.redisArgs;
    redis_.emplace(std::move(redis));
    std::string bundle;
    std::vector<std::string> servers;
    // Nodes start one after another. Each RelayProcess constructor returns only once its node
    // listens, so the port and the CA file can be read right after it.
    for (std::size_t i = 0; i < options.nodes; ++i) {
        std::vector<std::string> args{"--redis",         redis_->url(), "--node-id",  nodeId(i),
                                      "--trusted-proxy", kProxySource,  "--log-rate", "100000"};
        if (options.plainToNodes)
            args.insert(args.end(), {"--plain-listen", "127.0.0.1:0"});
        args.insert(args.end(), options.nodeArgs.begin(), options.nodeArgs.end());
        nodes_.push_back(
            std::make_unique<RelayProcess>(relayBinary, std::move(args), options.openFiles));
        // Each node makes a CA of its own in its own folder; a PEM file may hold several
        // certificates, so joining them gives one file that covers all nodes.
        bundle += slurp(nodes_.back()->caFile());
        // Without plain text a 0 is stored, which keeps the index equal to the node's number for
        // plainPort().
        plainPorts_.push_back(options.plainToNodes ? plainPortOf(*nodes_.back()) : 0);
        const auto port = options.plainToNodes ? plainPorts_.back() : nodes_.back()->port();
        servers.push_back(nodeId(i) + "=127.0.0.1:" + std::to_string(port));
    }
    // A node that has not reached Redis yet refuses new channels.
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (!nodes_[i]->waitForLog(nodes_[i]->jsonLog() ? "\"event\":\"redis_reachable\""
                                                        : "joins the cluster"))
            throw std::runtime_error("node " + nodeId(i) + " never reached redis:\n" +
                                     nodes_[i]->log());
    // The stream is a temporary, so the file is flushed and closed at the end of the next
    // statement, before the configuration script is given its path.
    bundle_ = dir_.path() / "ca-bundle.pem";
    std::ofstream(bundle_, std::ios::binary) << bundle;

    // Needs at least one node: front() has no meaning on an empty list.
    const auto first = nodes_.front()->caFile().parent_path();
    const auto pem = HaproxyProcess::writeCombinedPem(first / "cert.pem", first / "key.pem",
                                                      dir_.path() / "haproxy.pem");
    // The configuration is made by a function because it contains the port to bind, which
    // HaproxyProcess passes in. The function holds this constructor's locals by reference and must
    // not be called after it returns.
    proxy_.emplace([&](unsigned short port) {
        std::vector<std::string> args{haproxyConfigScript.string(),
                                      "--bind",
                                      "127.0.0.1:" + std::to_string(port),
                                      "--cert",
                                      pem.string(),
                                      "--ca",
                                      bundle_.string(),
                                      "--source",
                                      kProxySource,
                                      "--to-nodes",
                                      options.plainToNodes ? "plain" : "tls"};
        for (const auto& s : servers) {
            args.push_back("--node");
            args.push_back(s);
        }
        args.insert(args.end(), options.proxyArgs.begin(), options.proxyArgs.end());
        return output(args);
    });
}

std::string RelayCluster::logs() const {
    std::string all;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        all += "--- node " + nodeId(i) + "\n" + nodes_[i]->log();
    if (proxy_)
        all += "--- haproxy\n" + proxy_->log();
    return all;
}

} // namespace testsupport
