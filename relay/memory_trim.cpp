#include "relay/memory_trim.hpp"

#include <algorithm>
#include <malloc.h>

namespace relay {

bool MemoryTrimmer::note(std::size_t live) {
    peak_ = std::max(peak_, live);
    if (peak_ - live < ended_)
        return false;
    peak_ = live;
    // Every arena, and free pages inside the heaps too, not only at their tops.
    malloc_trim(0);
    return true;
}

} // namespace relay
