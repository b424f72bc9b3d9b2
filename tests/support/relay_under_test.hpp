// The relay a flow test runs against, one of two kinds that must behave alike: a
// single ferrovane-relay, or a cluster of two nodes sharing a redis-server with
// HAProxy in front (RelayCluster). Tests place their members by number: on the
// cluster, place i is on node i % 2, so a channel's creator (place 0) and joiner
// (place 1) sit on different nodes and every message between them crosses Redis.
// Downloads go where a client's would: to the relay, or through HAProxy, which
// sends each to the node that holds its upload.
//
// Where the kinds differ by design, this is the one place that says so:
// - the limits on channels and connections are each node's own, so a test that
//   fills one puts every member that counts against it on one node (even places);
// - downloads pass HAProxy (proxied()), which sends header names in lower case and
//   itself refuses (400) a request target in absolute form that names another host.
#pragma once

#include "support/dev_certs.hpp"
#include "support/relay_cluster.hpp"
#include "support/relay_process.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class RelayUnderTest {
public:
    enum class Kind { single, cluster };

    struct Binaries {
        std::filesystem::path relay;
        std::filesystem::path haproxyConfigScript; // relay/deploy/haproxy-cfg
    };

    // Whether this machine can run the kind (the cluster needs redis-server and
    // haproxy); tests skip without it.
    static bool available(Kind kind);
    // The kind's name in test names: "Single", "Cluster".
    static std::string name(Kind kind);

    // Started with `args` on the relay or on every node, and trusted (SSL_CERT_FILE)
    // while it lives; `openFiles` as RelayProcess takes it. Throws when it cannot start.
    RelayUnderTest(Kind kind, const Binaries& binaries, std::vector<std::string> args,
                   std::pair<std::uint64_t, std::uint64_t> openFiles = {0, 0});
    RelayUnderTest(const RelayUnderTest&) = delete;
    RelayUnderTest& operator=(const RelayUnderTest&) = delete;

    Kind kind() const { return kind_; }
    bool isCluster() const { return kind_ == Kind::cluster; }
    // Whether downloads pass HAProxy on their way to a node.
    bool proxied() const { return isCluster(); }

    // Where the member at `place` connects; its relay process (for its pid, port, log).
    std::string endpoint(std::size_t place = 0) const { return process(place).endpoint(); }
    RelayProcess& process(std::size_t place = 0) const;
    std::string downloadEndpoint() const;

    // Every relay process's log (the cluster's under a heading per node).
    std::string log() const;
    // Waits until the logs together hold `text` `count` times.
    bool waitForLog(std::string_view text,
                    std::chrono::milliseconds limit = std::chrono::seconds(60),
                    std::size_t count = 1) const;
    // SIGTERM to every relay process; 0 when each exited 0.
    int stop();

private:
    Kind kind_;
    std::unique_ptr<RelayProcess> single_;
    std::unique_ptr<RelayCluster> cluster_;
    std::unique_ptr<TrustCa> trust_;
};

// How GoogleTest shows the kind in a test's parameter: "single", "cluster".
void PrintTo(RelayUnderTest::Kind kind, std::ostream* out);

} // namespace testsupport
