/*
 * Parses a Redis URL into a RedisAddress and writes one back for display. parseRedisUrl() picks
 * the form by its scheme and passes on what follows to unixAddress() or tcpAddress(). The latter
 * cuts off the password first, then the database, and splits host and port last. A failure returns
 * nullopt and leaves a message in `error`; a success does not touch `error`.
 */
#include "relay/cluster/redis.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <climits>
#include <netinet/in.h>
#include <sys/un.h>

namespace relay::cluster {

namespace {

// Only `text` is lowered, so `prefix` must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

bool isIpv6(std::string_view text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// An empty name passes here; tcpAddress() rejects it beforehand.
bool isHostName(std::string_view host) {
    for (const char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

// Digits only, no sign or blank, at most `max`.
std::optional<unsigned long> number(std::string_view text, unsigned long max) {
    unsigned long value = 0;
    const auto end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is not a digit, so "63x" leaves `at` short of
    // the end, and overflow shows in `ec`.
    if (text.empty() || ec != std::errc() || at != end || value > max)
        return std::nullopt;
    return value;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there. "%4" fails, as 0 + 2 is not below 2; "%40" passes and gives 4
        // * 16 + 0 = 64, an '@'.
        const bool complete = i + 2 < text.size();
        const int high = complete ? hexDigit(text[i + 1]) : -1;
        const int low = complete ? hexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::optional<RedisAddress> unixAddress(std::string_view path, std::string& error) {
    if (path.starts_with("//"))
        path.remove_prefix(2);
    if (!path.starts_with('/')) {
        error = "the socket path must be absolute: unix:/PATH";
        return std::nullopt;
    }
    // A zero byte would cut the path short when it is passed as a C string. The `>=` leaves room
    // for the terminator: where sun_path has 108 bytes, the longest path is 107.
    if (path.find('\0') != std::string_view::npos ||
        path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        error = "the socket path is not usable";
        return std::nullopt;
    }
    RedisAddress address;
    address.socketPath = path;
    return address;
}

std::optional<RedisAddress> tcpAddress(std::string_view rest, std::string& error) {
    RedisAddress address;
    // The password may hold '@' and '/', the rest neither: the last '@' ends it.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const auto user = rest.substr(0, at);
        rest.remove_prefix(at + 1);
        if (!user.starts_with(':')) {
            error = "a user name is not supported: write redis://:PASSWORD@HOST";
            return std::nullopt;
        }
        // Decoded only after the split, so an encoded '@' or '/' cannot shift the borders. A
        // literal '%' has to be written as %25.
        auto password = percentDecoded(user.substr(1));
        if (!password) {
            error = "bad percent-encoding in the password";
            return std::nullopt;
        }
        if (password->empty()) {
            error = "empty password";
            return std::nullopt;
        }
        address.password = std::move(*password);
    }

    const auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    // A bare trailing '/' gives an empty path, which counts as no database and keeps the default.
    const auto path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

    std::string_view port;
    // Tells "host:" from "host": the first has a port that is empty, which number() refuses; the
    // second keeps the default port.
    bool hasPort = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            error = "unclosed '[' in the host";
            return std::nullopt;
        }
        // From "[::1]:6380" this takes "::1", and `after` is ":6380".
        address.host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) {
            error = "unexpected text after the host";
            return std::nullopt;
        }
        hasPort = !after.empty();
        port = hasPort ? after.substr(1) : after;
        if (!isIpv6(address.host)) {
            error = "not an IPv6 address between '[' and ']'";
            return std::nullopt;
        }
    } else {
        const auto colon = authority.find(':');
        // Differs only when there are two colons or more; with none, both searches give npos.
        if (colon != authority.rfind(':')) {
            error = "bad host: an IPv6 address goes between '[' and ']'";
            return std::nullopt;
        }
        address.host = authority.substr(0, colon);
        hasPort = colon != std::string_view::npos;
        port = hasPort ? authority.substr(colon + 1) : std::string_view();
        if (address.host.empty()) {
            error = "missing host";
            return std::nullopt;
        }
        if (!isHostName(address.host)) {
            error = "bad host name";
            return std::nullopt;
        }
    }
    if (hasPort) {
        const auto value = number(port, 65535);
        // number() checks only the upper bound, so zero is refused here.
        if (!value || *value == 0) {
            error = "bad port";
            return std::nullopt;
        }
        address.port = static_cast<std::uint16_t>(*value);
    }
    if (!path.empty()) {
        const auto value = number(path, INT_MAX);
        if (!value) {
            error = "bad database number";
            return std::nullopt;
        }
        address.database = static_cast<unsigned>(*value);
    }
    return address;
}

} // namespace

// Leaves the password out, and puts back the brackets that parsing removed from an IPv6 host.
std::string RedisAddress::display() const {
    if (!socketPath.empty())
        return "unix:" + socketPath;
    const bool v6 = host.find(':') != std::string::npos;
    return "redis://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" +
           std::to_string(database);
}

std::optional<RedisAddress> parseRedisUrl(std::string_view url, std::string& error) {
    if (startsWithNoCase(url, "unix:"))
        return unixAddress(url.substr(5), error);
    if (startsWithNoCase(url, "redis://"))
        return tcpAddress(url.substr(8), error);
    if (startsWithNoCase(url, "rediss://"))
        error = "TLS to Redis (rediss://) is not supported";
    else
        error = "expected redis://[:PASSWORD@]HOST[:PORT][/DB] or unix:PATH";
    return std::nullopt;
}

} // namespace relay::cluster
