/*
 * Writes time-stamped lines to standard error for any thread; logFatal also ends the process with
 * status 1.
 */
#include "std_log.hpp"

#include "platform/local_time.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace gui {
namespace {

std::mutex logMutex;

void writeLine(std::string_view text) {
    // The format yields 20 characters and a terminator, so 32 bytes suffice.
    char prefix[32];
    const std::time_t now = std::time(nullptr);
    const std::tm local = platform::localTime(now);
    const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(prefix, n);
    line.append(text);
    line.push_back('\n');
    // The finished line goes out in one locked write, so lines from different threads cannot mix.
    std::lock_guard lock(logMutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void logLine(std::string_view text, std::string_view error) {
    std::string line(text);
    line.push_back(' ');
    line.append(error);
    writeLine(line);
}

// Unlike logLine, adds no space between the two texts.
void logFatal(std::string_view text, std::string_view error) {
    std::string line(text);
    line.append(error);
    writeLine(line);
    std::fflush(stdout);
    std::_Exit(1); // other threads may be inside the client; run no destructors
}

} // namespace gui
