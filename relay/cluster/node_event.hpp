// The events the channel script writes to a node's stream about one of the
// node's connections, as "<conn> <kind> <rest>" (the grammar is written out at
// the top of channels.lua). Pure parsing: the views point into the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace relay::cluster {

enum class NodeEventKind {
    message,  // M <message>: deliver the message
    entered,  // E <id> <side>: now in channel <id>, 0 creator, 1 joiner
    asked,    // P <id>: asked to join <id>
    unasked,  // p <id>: no longer asks to join <id>
    left,     // L <id>: its channel <id> has ended
    offered,  // O <id> <key> <size> <type> <name>: its offer in <id>
    accepted, // A <id> <member> <address> <who>: its offer in <id> was accepted
    refused,  // R <what>: a message of its was refused elsewhere
};

struct NodeEvent {
    std::string_view conn; // the connection's name on its node
    NodeEventKind kind = NodeEventKind::message;
    std::string_view text;      // message: the message; refused: what was refused
    std::string_view channelId; // every kind but message and refused
    int side = 0;               // entered
    // offered
    std::string_view key;
    std::uint64_t size = 0;
    std::string_view mediaType;
    std::string_view name; // may hold blanks: the rest of the event
    // accepted
    std::string_view acceptor; // "<node>/<conn>"
    std::string_view address;
    std::string_view who; // the acceptor as log lines name it
};

// The event, or none when the payload does not follow the grammar.
std::optional<NodeEvent> parseNodeEvent(std::string_view payload);

} // namespace relay::cluster
