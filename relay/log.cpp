#include "relay/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace relay {

namespace {
std::mutex logMutex;
}

void log(std::string_view line) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

    std::string out;
    out.reserve(n + line.size() + 1);
    out.append(stamp, n);
    out.append(line);
    out.push_back('\n');

    // One write per line; the mutex keeps lines whole even past PIPE_BUF.
    std::lock_guard lock(logMutex);
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t w = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (w <= 0)
            return;
        done += static_cast<std::size_t>(w);
    }
}

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    bool cut = text.size() > limit;
    if (cut)
        text = text.substr(0, limit);
    for (unsigned char ch : text) {
        if (ch < 0x20 || ch >= 0x7F || ch == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", ch);
            out += hex;
        } else {
            out.push_back(static_cast<char>(ch));
        }
    }
    if (cut)
        out += "...";
    return out;
}

} // namespace relay
