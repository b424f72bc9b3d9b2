// How the C heap treats memory given back while data streams through it. A transfer
// allocates and frees a few blocks of 32 to 64 KiB over and over; glibc hands the
// top of its heap back to the system each time more than 128 KiB of it is free, and
// takes it again a moment later, at the cost of a page fault per 4 KiB and a TLB
// flush on every core each time. Called once at start, before any thread.
#pragma once

namespace platform {

// Lets up to `bytes` of freed memory stay in the heap for reuse. Where the heap
// does not give memory back in this way (Windows), it does nothing.
void keepFreedHeap(unsigned long bytes);

} // namespace platform
