/*
 * Reads the text line by line into a map of samples and a set of family names; a lookup then needs
 * the series text exactly as it was written.
 */
#include "support/exposition.hpp"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace testsupport {

std::optional<double> Exposition::value(const std::string& series) const {
    auto it = samples.find(series);
    if (it == samples.end())
        return std::nullopt;
    return it->second;
}

Exposition parseExposition(const std::string& text) {
    Exposition e;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("# TYPE ", 0) == 0) {
            // For "# TYPE up gauge" the blank after the name is at 9, so 9 - 7 = 2 characters give
            // "up".
            const auto name = line.substr(7, line.find(' ', 7) - 7);
            e.families.insert(name);
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        // The value follows the last blank (label values here hold none).
        const auto blank = line.rfind(' ');
        if (blank == std::string::npos)
            continue;
        const auto value = line.substr(blank + 1);
        // A series seen twice keeps its last value; text that is no number reads as 0.
        e.samples[line.substr(0, blank)] =
            value == "+Inf" ? HUGE_VAL : std::strtod(value.c_str(), nullptr);
    }
    return e;
}

} // namespace testsupport
