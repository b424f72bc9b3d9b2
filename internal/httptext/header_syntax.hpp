// Two pieces of HTTP's header syntax (RFC 7230, section 3.2.3 and 3.2.6).
#pragma once

#include <string_view>

namespace httptext {

// tchar: ALPHA, DIGIT and "!#$%&'*+-.^_`|~"; no control, blank, delimiter or
// byte above 0x7E.
bool isTokenChar(char c);

// `s` without the optional whitespace (blanks and tabs) at either end.
std::string_view trimWhitespace(std::string_view s);

} // namespace httptext
