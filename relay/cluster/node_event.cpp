/*
 * Turns one event payload into a NodeEvent by cutting fields off the front of a shrinking view.
 * The connection and a one-letter kind come first, and the kind decides which fields must follow
 * and whether the last may hold blanks. A payload that fails any check gives no event, not a
 * partly filled one.
 */
#include "relay/cluster/node_event.hpp"

#include <charconv>
#include <utility>

namespace relay::cluster {

namespace {

// The next blank-separated field of `rest`, which keeps what follows the blank.
std::string_view takeField(std::string_view& rest) {
    const auto blank = rest.find(' ');
    const auto field = rest.substr(0, blank);
    // Without the npos case, npos + 1 would wrap to 0 and leave the last field in `rest` to be
    // read again.
    rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    return field;
}

// A field that must be there and must not be empty; the last one of an event
// is all that is left, without a blank.
bool take(std::string_view& rest, std::string_view& field) {
    if (rest.empty())
        return false;
    field = takeField(rest);
    // Two blanks in a row make an empty field, which fails here.
    return !field.empty();
}

bool takeLast(std::string_view& rest, std::string_view& field) {
    if (rest.empty() || rest.find(' ') != std::string_view::npos)
        return false; // a trailing blank is a field too many
    field = std::exchange(rest, {});
    return true;
}

bool takeNumber(std::string_view& rest, std::uint64_t& value) {
    std::string_view digits;
    if (!take(rest, digits))
        return false;
    // Parsing stops at the first non-digit without an error, so "12x" fails only by the end check;
    // a value beyond 64 bits fails through `ec`.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size();
}

} // namespace

std::optional<NodeEvent> parseNodeEvent(std::string_view payload) {
    NodeEvent e;
    std::string_view rest = payload;
    std::string_view kind;
    if (!take(rest, e.conn) || !take(rest, kind) || kind.size() != 1)
        return std::nullopt;
    bool ok = false;
    switch (kind[0]) {
    case 'M':
        e.kind = NodeEventKind::message;
        e.text = rest;
        ok = !rest.empty();
        break;
    case 'R':
        e.kind = NodeEventKind::refused;
        e.text = rest;
        ok = !rest.empty();
        break;
    case 'E': {
        e.kind = NodeEventKind::entered;
        std::string_view side;
        ok = take(rest, e.channelId) && takeLast(rest, side) && (side == "0" || side == "1");
        e.side = side == "1" ? 1 : 0;
        break;
    }
    case 'P':
        e.kind = NodeEventKind::asked;
        ok = takeLast(rest, e.channelId);
        break;
    case 'p':
        e.kind = NodeEventKind::unasked;
        ok = takeLast(rest, e.channelId);
        break;
    case 'L':
        e.kind = NodeEventKind::left;
        ok = takeLast(rest, e.channelId);
        break;
    case 'O':
        e.kind = NodeEventKind::offered;
        // The takes run left to right in payload order, each consuming its field: "c1 O ch k 5 t/x
        // my file" gives size 5 and the name "my file".
        ok = take(rest, e.channelId) && take(rest, e.key) && takeNumber(rest, e.size) &&
             take(rest, e.mediaType) && !rest.empty();
        e.name = rest;
        break;
    case 'A':
        e.kind = NodeEventKind::accepted;
        ok = take(rest, e.channelId) && take(rest, e.acceptor) && take(rest, e.address) &&
             !rest.empty();
        e.who = rest;
        break;
    // An unknown kind leaves `ok` false, so it is refused below.
    default:
        break;
    }
    if (!ok)
        return std::nullopt;
    return e;
}

} // namespace relay::cluster
