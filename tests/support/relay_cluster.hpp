// A relay cluster started for tests, all real processes on loopback: one
// redis-server, N ferrovane-relay nodes ("n1", "n2", ...) sharing it, each
// connected to it before the constructor returns, and HAProxy in front of them
// with the configuration relay/deploy/haproxy-cfg writes. HAProxy reaches the nodes from 127.0.0.5,
// the one address the nodes trust to speak the PROXY protocol; clients that connect to a node
// directly (from 127.0.0.1) are served as on a single relay. Clients trust caBundle().
// With `plainToNodes` HAProxy speaks plain text to each node's --plain-listen port (picked
// by the node, so a node started again gets another: not for tests that restart nodes).
#pragma once

#include "support/environment.hpp"
#include "support/haproxy_process.hpp"
#include "support/redis_server.hpp"
#include "support/relay_process.hpp"
#include "support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class RelayCluster {
public:
    struct Options {
        std::size_t nodes = 3;
        std::vector<std::string> nodeArgs;    // added to every node's command line
        std::vector<std::string> proxyArgs{}; // added to relay/deploy/haproxy-cfg's, e.g. --maxconn
        // Each node's descriptor limit {soft, hard}, as RelayProcess takes it.
        std::pair<std::uint64_t, std::uint64_t> openFiles{0, 0};
        std::vector<std::string> redisArgs{}; // added to redis-server's
        bool plainToNodes = false;            // haproxy-cfg --to-nodes plain
    };
    // Whether redis-server and haproxy are installed; tests skip without them.
    static bool available();

    RelayCluster(const std::filesystem::path& relayBinary,
                 const std::filesystem::path& haproxyConfigScript, Options options);
    RelayCluster(const RelayCluster&) = delete;
    RelayCluster& operator=(const RelayCluster&) = delete;

    RedisServer& redis() { return *redis_; }
    RelayProcess& node(std::size_t i) { return *nodes_.at(i); }
    static std::string nodeId(std::size_t i) { return "n" + std::to_string(i + 1); }
    std::size_t size() const { return nodes_.size(); }
    HaproxyProcess& proxy() { return *proxy_; }
    // Node i's plain-text port (with plainToNodes), 0 without one.
    std::uint16_t plainPort(std::size_t i) const { return plainPorts_.at(i); }
    // The CA certificates of every node (HAProxy serves the first node's certificate).
    const std::filesystem::path& caBundle() const { return bundle_; }
    // The logs of every node, each under a heading, for a failed test's report.
    std::string logs() const;

private:
    TempDir dir_{"ferrovane-cluster"};
    std::optional<RedisServer> redis_;
    std::vector<std::unique_ptr<RelayProcess>> nodes_;
    std::vector<std::uint16_t> plainPorts_;
    std::optional<HaproxyProcess> proxy_;
    std::filesystem::path bundle_;
};

} // namespace testsupport
