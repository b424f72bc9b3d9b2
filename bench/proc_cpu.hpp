// CPU time (user + system) of processes that are still running, read from
// /proc/PID/stat, for servers that live across many measured transfers.
#pragma once

#include <sys/types.h>

namespace benchsupport {

// Seconds of CPU the process has used so far, all its threads; 0 when it is gone.
double cpuSecondsOf(pid_t pid);

// The same, summed over the process and its direct children (nginx's master
// and its workers).
double cpuSecondsWithChildren(pid_t pid);

} // namespace benchsupport
