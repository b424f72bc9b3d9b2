// Hands the heap memory of ended connections back to the system. Freed memory
// otherwise stays with the process: after a burst of connections the relay
// would keep its peak size for good. Fed the number of live sessions by the
// periodic sweep; trims once that number has fallen far enough since the last
// trim, so a steady relay does not trim at all.
#pragma once

#include <cstddef>

namespace relay {

class MemoryTrimmer {
public:
    // `ended`: how far the live count must fall below its peak to trim.
    explicit MemoryTrimmer(std::size_t ended) : ended_(ended) {}

    // True when this call trimmed.
    bool note(std::size_t live);

private:
    const std::size_t ended_;
    std::size_t peak_ = 0; // since the last trim
};

} // namespace relay
