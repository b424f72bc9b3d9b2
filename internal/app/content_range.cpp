/*
 * Cuts a Content-Range value into views of the caller's text: outer blanks go first, then the
 * unit, then the numbers around '-' and '/'. A part that does not fit empties the whole result, so
 * no half-filled range gets out.
 */
#include "app/content_range.hpp"

#include <cctype>
#include <charconv>

namespace app {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// One or more digits, all of `text`.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    std::uint64_t value = 0;
    // from_chars reports a value past 64 bits as an error and stops at the first non-digit, so the
    // check of `end` refuses "12x" or a blank inside.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool unitIsBytes(std::string_view unit) {
    constexpr std::string_view bytes = "bytes";
    if (unit.size() != bytes.size())
        return false;
    for (std::size_t i = 0; i < unit.size(); ++i) // units compare case-insensitively
        if (std::tolower(static_cast<unsigned char>(unit[i])) != bytes[i])
            return false;
    return true;
}

} // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
    value = trimmed(value);
    const auto blank = value.find(' ');
    if (blank == std::string_view::npos || !unitIsBytes(value.substr(0, blank)))
        return std::nullopt;
    const std::string_view rest = value.substr(blank + 1);
    const auto dash = rest.find('-');
    const auto slash = rest.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    // In "0-99/200" dash is 1 and slash is 4, so the pieces are "0", "99" and, below, "200".
    const auto first = number(rest.substr(0, dash));
    const auto last = number(rest.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first)
        return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    const std::string_view total = rest.substr(slash + 1);
    if (total != "*") {
        range.total = number(total);
        // `last` is inclusive: with a total of 100 it may be 99 at most.
        if (!range.total || range.last >= *range.total)
            return std::nullopt;
    }
    return range;
}

} // namespace app
