/*
 * Finds the metrics port in the relay's log, then fetches and parses /metrics from it, so a test
 * can look up the port once and scrape repeatedly.
 */
#include "support/relay_metrics.hpp"

#include "support/exposition.hpp"
#include "support/plain_http.hpp"

#include <gtest/gtest.h>
#include <regex>

namespace testsupport {

unsigned short metricsPort(const RelayProcess& relay) {
    EXPECT_TRUE(relay.waitForLog("metrics on http://"));
    static const std::regex line(R"(metrics on http://127\.0\.0\.1:(\d+)/metrics)");
    std::smatch match;
    const auto log = relay.log();
    if (!std::regex_search(log, match, line))
        return 0;
    return static_cast<unsigned short>(std::stoi(match[1]));
}

double scrapeMetric(unsigned short port, const std::string& series) {
    const auto answer = plainGet(port, "/metrics");
    // A failed expectation does not end the function: the body is parsed all the same.
    EXPECT_EQ(answer.status, 200) << answer.headers;
    return parseExposition(answer.body).value(series).value_or(-1);
}

} // namespace testsupport
