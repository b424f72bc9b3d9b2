// A relay's metrics as a test reads them: the port it logged for its --metrics
// listener, and one series scraped from there.
#pragma once

#include "support/relay_process.hpp"

#include <string>

namespace testsupport {

// The port the relay logged ("metrics on http://127.0.0.1:PORT/metrics"); 0 (and a
// failed expectation) when it logged none.
unsigned short metricsPort(const RelayProcess& relay);

// The sample of `series` ("name" or "name{label=\"value\"}") on the metrics port; -1
// when the answer holds none.
double scrapeMetric(unsigned short port, const std::string& series);

} // namespace testsupport
