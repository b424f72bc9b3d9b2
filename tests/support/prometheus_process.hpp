// A real Prometheus server started for one test: its own configuration and
// storage in a temporary folder, its web API on a free loopback port (tried
// again with another when something took it first), ready once /-/ready says
// so. Values are read back through its HTTP query API. It dies with the test.
#pragma once

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

class PrometheusServer {
public:
    // Whether prometheus and promtool are installed; tests skip without them.
    static bool available();

    // Starts it with `config` as prometheus.yml. Throws when it does not come up,
    // with its log.
    explicit PrometheusServer(const std::string& config);
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    unsigned short port() const { return port_; }
    // The first value of an instant query; none when the result is empty or the
    // query failed.
    std::optional<double> query(const std::string& expression) const;
    // Queries until `accepts` takes the value (none included) or `limit` passes;
    // the last value seen.
    std::optional<double> waitFor(const std::string& expression,
                                  const std::function<bool(std::optional<double>)>& accepts,
                                  std::chrono::seconds limit = std::chrono::seconds(120)) const;
    std::string log() const;

private:
    TempDir dir_{"ferrovane-prometheus"};
    std::optional<ChildProcess> process_;
    unsigned short port_ = 0;
};

// `promtool check metrics` on `text`, or `promtool check config` on a file: the
// exit status and what it said.
ProgramRun promtoolCheckMetrics(const std::string& text);
ProgramRun promtoolCheckConfig(const std::string& file);

} // namespace testsupport
