/*
 * Lowers through towlower_l with a locale object of its own, so the process's locale is neither
 * read nor changed.
 */
#include "platform/lower_case.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace platform {

char32_t lowerCase(char32_t codePoint) {
    // Made once, on the first call, and kept until the process ends. If the system lacks this
    // locale, each code point comes back unchanged.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (!utf8) {
        return codePoint;
    }
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(codePoint), utf8));
}

} // namespace platform
