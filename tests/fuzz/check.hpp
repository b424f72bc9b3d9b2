// What the fuzz targets share: a failed check aborts, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__);                 \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace fuzz {

// Whether `part` lies within `whole`'s bytes (an empty part may sit at either end).
inline bool within(std::string_view part, std::string_view whole) {
    const std::less_equal<const char*> notAfter;
    return notAfter(whole.data(), part.data()) &&
           notAfter(part.data() + part.size(), whole.data() + whole.size());
}

// Whether `part` is the tail of `whole`'s bytes (not merely equal to it).
inline bool isTailOf(std::string_view part, std::string_view whole) {
    return within(part, whole) && part.data() + part.size() == whole.data() + whole.size();
}

} // namespace fuzz
