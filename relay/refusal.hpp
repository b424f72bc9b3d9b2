// What both kinds of hub do when a member's message is refused: one log line,
// "refused <what> from <ip:port>", rate-limited per address like every line,
// and one count in the metrics under `why`.
#pragma once

#include "relay/channels.hpp"
#include "relay/log.hpp"
#include "relay/metrics.hpp"

#include <string>
#include <string_view>

namespace relay {

// Logs the refusal; false, for `return refuse(...)` from a refused message.
inline bool refuse(const Member& m, std::string_view what, Refusal why = Refusal::message) {
    metrics().refused(why);
    logFrom(m.address(),
            LogEvent("message_refused", "refused " + std::string(what) + " from " + m.logName(),
                     LogLevel::warning)
                .field("client", m.logName())
                .field("refused", what));
    return false;
}

} // namespace relay
