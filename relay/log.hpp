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

// Writes one log line caused by the client at `address`, within its share: a
// few lines a second per address key (see addressKey and setLogRate), and a cap for all
// addresses together, so that no flood can fill the disk. Lines past either
// are counted, and one later line says how many were left out.
void logFrom(std::string_view address, std::string_view line);

// Reports the lines left out about addresses that have gone quiet, and forgets
// those. Called periodically; during a long flood the report comes every 10 s.
void flushLeftOut();

// Lines a second per address key (bursts of four seconds' worth pass whole);
// all addresses together get forty times that.
inline constexpr unsigned kDefaultLogLinesPerAddress = 5;
void setLogRate(unsigned linesPerAddress);

// Client-supplied text made safe for a log line: control bytes, the backslash and
// bytes of 0x7F and above are escaped as \xNN, and the text is cut to `limit`
// bytes (marked with "...").
std::string printable(std::string_view text, std::size_t limit = 64);

} // namespace relay
