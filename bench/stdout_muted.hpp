// Standard output sent to /dev/null while it lives: each upload prints a console
// line ("EOF"), and hundreds of them would land among a benchmark's tables.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace benchsupport {

class StdoutMuted {
public:
    StdoutMuted() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~StdoutMuted() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutMuted(const StdoutMuted&) = delete;
    StdoutMuted& operator=(const StdoutMuted&) = delete;

private:
    int saved_ = -1;
};

} // namespace benchsupport
