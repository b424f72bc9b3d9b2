/*
 * Adds up user and system time from the stat files under /proc. The sum over a family walks the
 * /proc entries and picks those whose parent field matches. Nothing is kept between calls, so a
 * caller gets the cost of a transfer by subtracting two readings.
 */
#include "proc_cpu.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace benchsupport {

namespace {

struct StatFields {
    pid_t parent = 0;
    double cpuSeconds = 0;
};

// The name in field 2 may hold blanks and parentheses, so fields are counted
// from the last ')'.
bool readStat(const std::filesystem::path& file, StatFields& out) {
    std::ifstream in(file);
    std::string text;
    if (!std::getline(in, text))
        return false;
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    // Skips the parenthesis and the blank: "12 (a b) S 7" leaves "S 7".
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long parent = 0;
    unsigned long long skip = 0, utime = 0, stime = 0;
    fields >> state >> parent; // fields 3 and 4
    for (int i = 5; i <= 13; ++i)
        fields >> skip;
    fields >> utime >> stime; // fields 14 and 15, in clock ticks
    if (!fields)
        return false;
    out.parent = static_cast<pid_t>(parent);
    // With 100 ticks a second, utime 250 and stime 50 give 3.0 seconds.
    out.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
}

} // namespace

double cpuSecondsOf(pid_t pid) {
    StatFields f;
    return readStat("/proc/" + std::to_string(pid) + "/stat", f) ? f.cpuSeconds : 0;
}

double cpuSecondsWithChildren(pid_t pid) {
    double total = cpuSecondsOf(pid);
    std::error_code ec;
    // Entries without such a stat file, like /proc/meminfo, add nothing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        StatFields f;
        if (readStat(entry.path() / "stat", f) && f.parent == pid)
            total += f.cpuSeconds;
    }
    return total;
}

} // namespace benchsupport
