// Unicode lower case of one code point by the system's tables, independent of the
// process's locale; code points the system does not know stay as they are.
#pragma once

namespace platform {

char32_t lowerCase(char32_t codePoint);

} // namespace platform
