/*
 * Sets glibc's trim threshold through mallopt; with another C library the call does nothing.
 */
#include "platform/heap.hpp"

#include <climits>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace platform {

void keepFreedHeap(unsigned long bytes) {
#ifdef __GLIBC__
    // mallopt takes an int, so a larger request is capped at INT_MAX instead of wrapping to a
    // negative value.
    mallopt(M_TRIM_THRESHOLD, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
#else
    (void)bytes;
#endif
}

} // namespace platform
