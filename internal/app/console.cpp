/*
 * Writes whole lines to standard output under one process-wide lock.
 */
#include "app/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace app {
namespace {
std::mutex& consoleMutex() {
    static std::mutex m;
    return m;
}
} // namespace

void consoleLine(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::lock_guard lock(consoleMutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Must not take the lock itself: the call below does, and std::mutex is not recursive.
void consoleLine(std::string_view text, std::string_view value) {
    std::string line(text);
    line.push_back(' ');
    line.append(value);
    consoleLine(line);
}

} // namespace app
