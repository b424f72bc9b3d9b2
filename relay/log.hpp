// The relay's event log: one whole line per event on standard error, prefixed
// by the local date and time ("2025/01/02 03:05:00 "). Lines from several
// threads never mix. Text that came from a client goes through `printable`
// first, so a hostile client cannot forge or break log lines.
#pragma once

#include <string>
#include <string_view>

namespace relay {

// Writes one log line. Safe from any thread.
void log(std::string_view line);

// Client-supplied text made safe for a log line: control bytes, the backslash and
// bytes of 0x7F and above are escaped as \xNN, and the text is cut to `limit`
// bytes (marked with "...").
std::string printable(std::string_view text, std::size_t limit = 64);

} // namespace relay
