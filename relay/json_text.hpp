// JSON string literals for the relay's machine-read log: any bytes in, one valid
// line of JSON out. Clients choose much of what is logged (channel IDs, file
// names, requests), so nothing may break out of the string or the line: quotes,
// backslashes and control bytes are escaped, and bytes that are not UTF-8 become
// U+FFFD rather than being passed to a parser that would reject the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace relay {

// Appends `text` as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view text);

// Client-supplied text cut to at most `limit` bytes, not inside a UTF-8
// sequence, and marked with "..." when cut, as printable() cuts it for the text
// log.
std::string_view clipText(std::string_view text, std::size_t limit, bool& cut);

} // namespace relay
