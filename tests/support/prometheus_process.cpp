/*
 * Starts a Prometheus server as a child process, waits until it is ready, and reads metric values
 * back over HTTP. The constructor either records the port of a server that reported ready or
 * throws, so query and waitFor have a port to ask. waitFor repeats query with a fixed pause, while
 * the promtool helpers are separate one-shot runs that need no server.
 */
#include "support/prometheus_process.hpp"

#include "support/loopback_port.hpp"
#include "support/plain_http.hpp"

#include <boost/json.hpp>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

constexpr int kAttempts = 5;
constexpr auto kPoll = std::chrono::milliseconds(100);

} // namespace

bool PrometheusServer::available() {
    return !findProgram("prometheus").empty() && !findProgram("promtool").empty();
}

PrometheusServer::PrometheusServer(const std::string& config) {
    const auto file = dir_ / "prometheus.yml";
    writeFile(file, config);
    std::string lastLog;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const unsigned short port = freeLoopbackPort();
        // Each attempt gets its own storage folder, so a new process never meets data that a
        // failed one left.
        const auto storage = dir_ / ("data-" + std::to_string(attempt));
        ChildProcess::Options options;
        options.log = dir_ / "prometheus.log";
        options.dieWithParent = true;
        process_.emplace(
            std::vector<std::string>{"prometheus", "--config.file=" + file.string(),
                                     "--storage.tsdb.path=" + storage.string(),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port)},
            options);
        // An open port is not enough, as the server can accept connections before it is ready for
        // queries; hence the second wait on /-/ready, which stops early if the process exits.
        if (process_->waitUntilAccepting(port)) {
            const auto deadline = std::chrono::steady_clock::now() + kChildWait;
            while (process_->running() && std::chrono::steady_clock::now() < deadline) {
                if (plainGet(port, "/-/ready").status == 200) {
                    port_ = port;
                    return;
                }
                std::this_thread::sleep_for(kPoll);
            }
        }
        lastLog = process_->account();
        process_.reset();
    }
    throw std::runtime_error("prometheus did not start: " + lastLog);
}

std::optional<double> PrometheusServer::query(const std::string& expression) const {
    const auto answer = plainGet(port_, "/api/v1/query?query=" + queryEscape(expression));
    if (answer.status != 200)
        return std::nullopt;
    boost::system::error_code ec;
    const auto json = boost::json::parse(answer.body, ec);
    if (ec || !json.is_object())
        return std::nullopt;
    const auto* data = json.as_object().if_contains("data");
    const auto* result =
        data && data->is_object() ? data->as_object().if_contains("result") : nullptr;
    if (!result || !result->is_array() || result->as_array().empty())
        return std::nullopt;
    // A scalar expression such as `1` gives a result of [time, "1"], whose first element is no
    // object, so it yields none.
    const auto& first = result->as_array().front();
    const auto* value = first.is_object() ? first.as_object().if_contains("value") : nullptr;
    if (!value || !value->is_array() || value->as_array().size() != 2 ||
        !value->as_array()[1].is_string())
        return std::nullopt;
    // Prometheus sends a sample as [time, "value"] with the value as text, which also allows NaN
    // and +Inf; stod reads those too.
    return std::stod(std::string(value->as_array()[1].as_string()));
}

std::optional<double>
PrometheusServer::waitFor(const std::string& expression,
                          const std::function<bool(std::optional<double>)>& accepts,
                          std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The query comes before the deadline check, so even a zero limit asks once. The caller
        // must test the returned value, which may not have been accepted.
        const auto value = query(expression);
        if (accepts(value) || std::chrono::steady_clock::now() > deadline)
            return value;
        std::this_thread::sleep_for(kPoll);
    }
}

std::string PrometheusServer::log() const {
    return process_ ? process_->account() : std::string();
}

ProgramRun promtoolCheckMetrics(const std::string& text) {
    TempDir dir("ferrovane-promtool");
    const auto file = dir.path() / "scrape.txt";
    writeFile(file, text);
    // The shell feeds the file to promtool's standard input; the operand after the script becomes
    // $0, and the quotes keep a path with spaces whole.
    return runProgram({"sh", "-c", "promtool check metrics < \"$0\"", file.string()});
}

ProgramRun promtoolCheckConfig(const std::string& file) {
    return runProgram({"promtool", "check", "config", file});
}

} // namespace testsupport
