// The log events of channels, made in one place for both kinds of hub so that a
// single relay and a cluster's nodes log a channel's life alike, in text and in
// JSON. A cluster's shared script reports what it did as text lines; scriptEvent
// gives each of those lines the event a single relay logs for the same step.
#pragma once

#include "relay/log.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace relay::events {

LogEvent channelCreated(std::string_view id, std::string_view who, bool words);
LogEvent channelClosed(std::string_view id, std::string_view reason);
LogEvent channelTimedOut(std::string_view id);
LogEvent joinOfFull(std::string_view id, std::string_view who);
LogEvent joinRequested(std::string_view id, std::string_view who);
LogEvent joinTimedOut(std::string_view id);
LogEvent joined(std::string_view id, std::string_view who);
LogEvent wrongPin(std::string_view id, std::string_view who, std::uint64_t wrong,
                  std::uint64_t attempts);
LogEvent offer(std::string_view id, std::string_view who, std::uint64_t size,
               std::string_view mediaType);
LogEvent accepted(std::string_view id, std::string_view who);
// A cut download asked again from byte `from`, and its uploader was asked to send it.
LogEvent resumed(std::string_view id, std::uint64_t from, std::uint64_t size);

// The event for a line of the cluster's script; one it does not know is logged
// as the event "cluster_script" with the line in "message".
LogEvent scriptEvent(std::string_view line);

} // namespace relay::events
