// Prometheus's text format as a test reads it back: each sample by its series
// as written ("name" or "name{label=\"value\",...}"), and the metric families
// its "# TYPE" lines declare.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

namespace testsupport {

struct Exposition {
    std::map<std::string, double> samples;
    std::set<std::string> families;
    // The sample of `series`, if present.
    std::optional<double> value(const std::string& series) const;
};

Exposition parseExposition(const std::string& text);

} // namespace testsupport
