/*
 * Builds log events for the steps of a channel's life, each as a readable line plus the same facts
 * in separate fields. The builders that take a channel id go through one helper, which attaches
 * the id, and then chain on what is particular to their event. scriptEvent works the other way: it
 * cuts a text line at fixed words and hands the pieces to the matching builder. Its prefixes and
 * separators must therefore match the script's wording exactly; a line that fits none of them is
 * still logged, whole.
 */
#include "relay/channel_events.hpp"

#include <charconv>
#include <optional>

namespace relay::events {

namespace {

std::string channelText(std::string_view id) {
    return "channel=" + printable(id);
}

// Common start of the channel events: the id goes in the "channel" field through clientText, apart
// from the text in `line`. The level is info unless the caller says otherwise. The std::move lets
// the chained event be moved into the return value.
LogEvent about(std::string_view name, std::string line, std::string_view id,
               LogLevel level = LogLevel::info) {
    return std::move(LogEvent(name, std::move(line), level).clientText("channel", id));
}

// `text` without `prefix`, or none when it does not start so.
std::optional<std::string_view> after(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix))
        return std::nullopt;
    return text.substr(prefix.size());
}

// "ID<sep>REST" split at the first `sep`.
bool split(std::string_view text, std::string_view sep, std::string_view& first,
           std::string_view& rest) {
    // The first `sep` wins, so `rest` may hold more of them: "ab: idle: late" at ": " gives "ab"
    // and "idle: late". Without a `sep`, both outputs keep their old values. The pieces are views
    // into `text` and live no longer than it does.
    const auto at = text.find(sep);
    if (at == std::string_view::npos)
        return false;
    first = text.substr(0, at);
    rest = text.substr(at + sep.size());
    return true;
}

bool number(std::string_view text, std::uint64_t& out) {
    // from_chars stops at the first non-digit, so the check on `end` refuses "3x". Empty text, a
    // sign and a value beyond 64 bits are refused through `ec`.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

LogEvent channelCreated(std::string_view id, std::string_view who, bool words) {
    return std::move(about("channel_created",
                           "channel created " + channelText(id) + " by " + std::string(who) +
                               (words ? " (words)" : " (uuid)"),
                           id)
                         .field("client", who)
                         .field("id_kind", words ? "words" : "uuid"));
}

LogEvent channelClosed(std::string_view id, std::string_view reason) {
    return std::move(about("channel_closed",
                           "channel closed " + channelText(id) + ": " + std::string(reason), id)
                         .field("reason", reason));
}

LogEvent channelTimedOut(std::string_view id) {
    return about("channel_timed_out", "channel timed out " + channelText(id) + ": idle", id);
}

LogEvent joinOfFull(std::string_view id, std::string_view who) {
    return std::move(about("join_of_full_channel",
                           "join of full " + channelText(id) + " from " + std::string(who), id)
                         .field("client", who));
}

LogEvent joinRequested(std::string_view id, std::string_view who) {
    return std::move(
        about("join_requested", "join requested " + channelText(id) + " by " + std::string(who), id)
            .field("client", who));
}

LogEvent joinTimedOut(std::string_view id) {
    return about("join_timed_out", "join timed out " + channelText(id) + ": no PIN in time", id,
                 LogLevel::warning);
}

LogEvent joined(std::string_view id, std::string_view who) {
    return std::move(about("joined", "joined " + channelText(id) + " by " + std::string(who), id)
                         .field("client", who));
}

LogEvent wrongPin(std::string_view id, std::string_view who, std::uint64_t wrong,
                  std::uint64_t attempts) {
    return std::move(about("wrong_pin",
                           "wrong PIN for " + channelText(id) + " from " + std::string(who) + " (" +
                               std::to_string(wrong) + " of " + std::to_string(attempts) + ")",
                           id, LogLevel::warning)
                         .field("client", who)
                         .field("wrong", wrong)
                         .field("attempts", attempts));
}

LogEvent offer(std::string_view id, std::string_view who, std::uint64_t size,
               std::string_view mediaType) {
    return std::move(about("offer",
                           "offer " + channelText(id) + " from " + std::string(who) +
                               " size=" + std::to_string(size) + " type=" + std::string(mediaType),
                           id)
                         .field("client", who)
                         .field("size", size)
                         .field("media_type", mediaType));
}

LogEvent accepted(std::string_view id, std::string_view who) {
    return std::move(
        about("accepted", "accepted " + channelText(id) + " by " + std::string(who), id)
            .field("client", who));
}

LogEvent resumed(std::string_view id, std::uint64_t from, std::uint64_t size) {
    return std::move(about("resumed",
                           "resumed " + channelText(id) + " from byte " + std::to_string(from) +
                               " of " + std::to_string(size),
                           id)
                         .field("from", from)
                         .field("size", size));
}

// No prefix here begins another, so a line can match only one of them, and the order of the tests
// does not matter.
LogEvent scriptEvent(std::string_view line) {
    std::string_view id, rest;
    if (auto r = after(line, "channel closed channel="); r && split(*r, ": ", id, rest))
        return channelClosed(id, rest);
    // The ": " is needed only to find where the id ends; what follows is dropped, as
    // channelTimedOut writes its own "idle".
    if (auto r = after(line, "channel timed out channel="); r && split(*r, ": ", id, rest))
        return channelTimedOut(id);
    if (auto r = after(line, "join timed out channel="); r && split(*r, ": ", id, rest))
        return joinTimedOut(id);
    if (auto r = after(line, "join of full channel="); r && split(*r, " from ", id, rest))
        return joinOfFull(id, rest);
    if (auto r = after(line, "join requested channel="); r && split(*r, " by ", id, rest))
        return joinRequested(id, rest);
    if (auto r = after(line, "joined channel="); r && split(*r, " by ", id, rest))
        return joined(id, rest);
    if (auto r = after(line, "wrong PIN for channel="); r && split(*r, " from ", id, rest)) {
        std::string_view who, counts, wrong, attempts;
        std::uint64_t w = 0, a = 0;
        // The test for ")" comes first, so `counts` is not empty when its last character is cut
        // off. If a piece is missing or is no number, the line falls through to the general event
        // below.
        if (split(rest, " (", who, counts) && counts.ends_with(")") &&
            split(counts.substr(0, counts.size() - 1), " of ", wrong, attempts) &&
            number(wrong, w) && number(attempts, a))
            return wrongPin(id, who, w, a);
    }
    // Here `id` holds the node's name, not a channel's, so the event is made without about() and
    // has no "channel" field.
    if (auto r = after(line, "node "); r && split(*r, " went away", id, rest))
        return std::move(
            LogEvent("node_gone", std::string(line), LogLevel::warning).field("node", id));
    return std::move(LogEvent("cluster_script", std::string(line)).field("message", line));
}

} // namespace relay::events
