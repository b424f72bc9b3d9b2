#include "platform/heap.hpp"

namespace platform {

void keepFreedHeap(unsigned long) {} // the Windows heap keeps freed blocks for reuse itself

} // namespace platform
