// libFuzzer target for the events the channel script writes to a node's stream.
// Their text carries what clients chose (messages, file names), so a parsed
// event's fields must lie inside the payload and follow the grammar, and writing
// the event again from its fields must give back the payload it came from.
#include "check.hpp"
#include "relay/cluster/node_event.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using relay::cluster::NodeEvent;
using relay::cluster::NodeEventKind;

// A field of the grammar: there, and without a blank.
bool isField(std::string_view f) {
    return !f.empty() && f.find(' ') == std::string_view::npos;
}

// The event as the script writes it.
std::string compose(const NodeEvent& e) {
    std::string out(e.conn);
    switch (e.kind) {
    case NodeEventKind::message:
        return out + " M " + std::string(e.text);
    case NodeEventKind::refused:
        return out + " R " + std::string(e.text);
    case NodeEventKind::entered:
        return out + " E " + std::string(e.channelId) + " " + std::to_string(e.side);
    case NodeEventKind::asked:
        return out + " P " + std::string(e.channelId);
    case NodeEventKind::unasked:
        return out + " p " + std::string(e.channelId);
    case NodeEventKind::left:
        return out + " L " + std::string(e.channelId);
    case NodeEventKind::offered:
        return out + " O " + std::string(e.channelId) + " " + std::string(e.key) + " " +
               std::to_string(e.size) + " " + std::string(e.mediaType) + " " + std::string(e.name);
    case NodeEventKind::accepted:
        return out + " A " + std::string(e.channelId) + " " + std::string(e.acceptor) + " " +
               std::string(e.address) + " " + std::string(e.who);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    const auto event = relay::cluster::parseNodeEvent(payload);
    if (!event)
        return 0;
    const NodeEvent& e = *event;
    for (auto field :
         {e.conn, e.text, e.channelId, e.key, e.mediaType, e.name, e.acceptor, e.address, e.who})
        CHECK(field.empty() || fuzz::within(field, payload));
    CHECK(isField(e.conn));
    switch (e.kind) {
    case NodeEventKind::message:
    case NodeEventKind::refused:
        CHECK(!e.text.empty() && fuzz::isTailOf(e.text, payload));
        break;
    case NodeEventKind::entered:
        CHECK(e.side == 0 || e.side == 1);
        [[fallthrough]];
    case NodeEventKind::asked:
    case NodeEventKind::unasked:
    case NodeEventKind::left:
        CHECK(isField(e.channelId) &&
              fuzz::isTailOf(e.channelId, payload) == (e.kind != NodeEventKind::entered));
        break;
    case NodeEventKind::offered:
        CHECK(isField(e.channelId) && isField(e.key) && isField(e.mediaType));
        CHECK(!e.name.empty() && fuzz::isTailOf(e.name, payload));
        break;
    case NodeEventKind::accepted:
        CHECK(isField(e.channelId) && isField(e.acceptor) && isField(e.address));
        CHECK(!e.who.empty() && fuzz::isTailOf(e.who, payload));
        break;
    }
    // Leading zeros of an offer's size are the one spelling that does not come back.
    const auto again = compose(e);
    if (e.kind != NodeEventKind::offered)
        CHECK(again == payload);
    const auto reparsed = relay::cluster::parseNodeEvent(again);
    CHECK(reparsed && reparsed->kind == e.kind && compose(*reparsed) == again);
    return 0;
}
