/*
 * Encodes the code point as one or two UTF-16 units, has the system lower them in place, and
 * decodes the result.
 */
#include "platform/lower_case.hpp"

#include <windows.h>

namespace platform {

char32_t lowerCase(char32_t codePoint) {
    wchar_t units[2];
    int count = 0;
    if (codePoint < 0x10000) {
        units[count++] = static_cast<wchar_t>(codePoint);
    } else if (codePoint <= 0x10FFFF) {
        // Above 0xFFFF a surrogate pair is needed: U+10400 gives v = 0x400, so the units are
        // 0xD801 and 0xDC00.
        const char32_t v = codePoint - 0x10000;
        units[count++] = static_cast<wchar_t>(0xD800 + (v >> 10));
        units[count++] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    } else {
        // Beyond 0x10FFFF there is no UTF-16 form to hand to the system.
        return codePoint;
    }
    // The invariant locale: no language's special rules (a Turkish dotted I, say), as
    // on Linux.
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, units, count, units, count, nullptr,
                      nullptr, 0) != count) {
        return codePoint;
    }
    if (count == 2) {
        // The reverse of the split above: 0xD801 and 0xDC28 give 0x10000 + (1 << 10) + 0x28 =
        // U+10428.
        return 0x10000 + ((static_cast<char32_t>(units[0]) - 0xD800) << 10) +
               (static_cast<char32_t>(units[1]) - 0xDC00);
    }
    return units[0];
}

} // namespace platform
