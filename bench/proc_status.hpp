// A figure of another process from /proc/PID/status ("VmRSS", "VmHWM"), in KiB;
// -1 when the process or the field is not there.
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace benchsupport {

inline long procStatusKiB(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

} // namespace benchsupport
