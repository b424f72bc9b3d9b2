#include "relay/cluster/channel_script.hpp"

#include "relay/messages.hpp"

#include <string>
#include <string_view>

namespace relay::cluster {

// channels.lua, embedded at build time (channel_script_text.cpp.in).
extern const std::string_view kChannelsLua;

namespace {

std::string define(std::string_view name, std::string_view value) {
    // The messages are plain words: no quote or backslash to escape.
    return "local " + std::string(name) + " = '" + std::string(value) + "'\n";
}

} // namespace

const RedisScript& channelScript() {
    static const RedisScript script(define("CLOSED", kClosed) + define("NO_CHANNEL", kNoChannel) +
                                    define("ASK_PIN", kAskPin) + define("TIMEOUT", kTimeout) +
                                    std::string(kChannelsLua));
    return script;
}

} // namespace relay::cluster
