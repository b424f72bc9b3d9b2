// The relay's event log: one whole line per event on standard error. Lines from
// several threads never mix. Each event has a fixed name and typed fields, and
// carries its line of the text log as well; --log-format picks which is written:
// - text (the default): the local date and time ("2025/01/02 03:05:00 ") and the
//   event's line, as the log has always read; text that came from a client goes
//   through `printable` first, so a hostile client cannot forge or break lines;
// - json: one JSON object per line, {"time" (RFC 3339, local time with its
//   offset), "level", "event", then the fields}; every string is escaped
//   (json_text.hpp).
// Neither form holds a download key, a PIN or file content: call sites never
// hand them over.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

enum class LogLevel { info, warning, error };
enum class LogFormat { text, json };

// Before the first line; the default is text.
void setLogFormat(LogFormat format);

class LogEvent {
public:
    // `name` is the event's fixed name in snake case ("channel_created"); `line`
    // is its text-log line, without the time.
    LogEvent(std::string_view name, std::string line, LogLevel level = LogLevel::info);

    // Fields in the order given; `key` is a fixed name in snake case.
    LogEvent& field(std::string_view key, std::string_view value);
    LogEvent& field(std::string_view key, const std::string& value) {
        return field(key, std::string_view(value));
    }
    LogEvent& field(std::string_view key, const char* value) {
        return field(key, std::string_view(value));
    }
    LogEvent& field(std::string_view key, bool value);
    // A text field left out when `value` is empty.
    LogEvent& fieldIfAny(std::string_view key, std::string_view value) {
        return value.empty() ? *this : field(key, value);
    }
    template <std::integral T>
    requires(!std::same_as<T, bool>) LogEvent& field(std::string_view key, T value) {
        return number(key, std::to_string(value));
    }
    // Text that came from a client, cut to `limit` bytes (marked "...") as
    // printable() cuts it for the text log.
    LogEvent& clientText(std::string_view key, std::string_view value, std::size_t limit = 64);

    const std::string& line() const { return line_; }
    // The JSON object, without the line's end, stamped `time`.
    std::string json(std::string_view time) const;

private:
    LogEvent& number(std::string_view key, const std::string& digits);
    void appendKey(std::string_view key);

    std::string name_;
    std::string line_;
    LogLevel level_;
    std::string fields_; // ,"key":value for each field so far
};

// Writes one event. Safe from any thread.
void log(const LogEvent& event);

// Writes one event caused by the client at `address`, within its share: a few
// lines a second per address key (see addressKey and setLogRate), and a cap for
// all addresses together, so that no flood can fill the disk. Lines past either
// are counted, and one later event ("log_lines_left_out") says how many were left
// out.
void logFrom(std::string_view address, const LogEvent& event);

// For a line not yet given an event of its own: event "line", its text in the
// field "message".
void log(std::string_view line);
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
