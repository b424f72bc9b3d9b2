/*
 * Turns a client's text message into a Command and composes the relay's replies. parseCommand
 * picks a branch by literal prefix and leaves the fields to the helpers above it, which hand back
 * a Command still of kind unknown when a check fails. Parsing keeps the offered name and media
 * type as sent, so they have to pass through cleanFileName and cleanMediaType before
 * metadataMessage. Command fields are views into the message, while cleaned text and replies are
 * new strings; no state is kept between calls.
 */
#include "relay/messages.hpp"

#include "httptext/header_syntax.hpp"
#include "units/human_size.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace relay {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Cuts `text` at its first blank: the part before it goes to `field`, `text`
// keeps the rest. Fails when there is no blank.
bool cutAtBlank(std::string_view& text, std::string_view& field) {
    auto blank = text.find(' ');
    if (blank == std::string_view::npos)
        return false;
    // A blank at position 0 still succeeds and gives an empty field, so two blanks in a row are
    // not merged. On failure neither argument has been touched.
    field = text.substr(0, blank);
    text.remove_prefix(blank + 1);
    return true;
}

// Plain decimal digits, at most 19 of them so the value fits.
bool parseNumber(std::string_view text, std::uint64_t& value) {
    // The largest 19-digit number, 9999999999999999999, is below the 64-bit limit of
    // 18446744073709551615, so the loop cannot overflow. Leading zeros count towards the 19.
    if (text.empty() || text.size() > 19)
        return false;
    value = 0;
    for (char ch : text) {
        // Signs and blanks fail here too. `value` then keeps the digits read so far ("12x" leaves
        // 12), so it means something only when the result is true.
        if (ch < '0' || ch > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    return true;
}

Command parseBlock(std::string_view rest) {
    Command c;
    // The header ends at the first line feed; the channel ID cannot hold one.
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos)
        return c;
    std::string_view header = rest.substr(0, lf);
    if (header.empty() || header.back() != ' ')
        return c;
    // parseNumber refuses blanks, so the closing one has to go first. With "ab 3 \nXYZ" the header
    // "ab 3 " becomes "ab 3", which splits into the ID "ab" and block number 3, leaving "XYZ" as
    // data.
    header.remove_suffix(1);
    std::string_view id;
    if (!cutAtBlank(header, id) || !parseNumber(header, c.blockNumber))
        return c;
    // Set after the last check, so an early return stays unknown even if blockNumber was already
    // written.
    c.kind = Command::Kind::block;
    c.channelId = id;
    // The search stopped at the first line feed, so later ones belong to the data, which may also
    // be empty.
    c.data = rest.substr(lf + 1);
    return c;
}

Command parseOffer(std::string_view rest) {
    Command c;
    std::string_view id, size, type;
    // The cuts run left to right and stop at the first failure. "ab 10 text/plain my file.txt"
    // gives "ab", "10" and "text/plain", and leaves "my file.txt" in `rest`.
    if (!cutAtBlank(rest, id) || !cutAtBlank(rest, size) || !cutAtBlank(rest, type))
        return c;
    if (!parseNumber(size, c.size))
        return c;
    c.kind = Command::Kind::offer;
    c.channelId = id;
    c.mediaType = type;
    c.name = rest; // the last field: may hold blanks
    return c;
}

// A commitment or a public key: 32 bytes in base64url without padding.
bool isKeyValue(std::string_view text) {
    constexpr std::size_t kValueLength = 43;
    // Checks length and alphabet without decoding: 256 bits at 6 per character round up to 43
    // characters.
    return text.size() == kValueLength && std::all_of(text.begin(), text.end(), [](char ch) {
               return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
           });
}

Command parseKeyMessage(std::string_view rest, Command::Kind kind) {
    Command c;
    std::string_view id;
    // What follows the ID must be the value and nothing more: a further field would bring in a
    // blank, which isKeyValue refuses.
    if (!cutAtBlank(rest, id) || !isKeyValue(rest))
        return c;
    c.kind = kind;
    c.channelId = id;
    c.value = rest;
    return c;
}

// "<id>" alone: one field, no blank in it.
Command parseChannelOnly(std::string_view rest, Command::Kind kind) {
    Command c;
    if (rest.empty() || rest.find(' ') != std::string_view::npos)
        return c;
    c.kind = kind;
    c.channelId = rest;
    return c;
}

} // namespace

Command parseCommand(std::string_view m, bool extensions) {
    using K = Command::Kind;
    Command c;
    // The two create messages must match exactly. The other prefixes include their blank, and the
    // number given to substr is the prefix length with that blank ("joinID " is 7), so change both
    // together.
    if (m == "createShortID") {
        c.kind = K::createWords;
    } else if (m == "createID") {
        c.kind = K::createUuid;
    } else if (startsWith(m, "joinID ")) {
        c.kind = K::join;
        c.channelId = m.substr(7);
    } else if (startsWith(m, "closeId ")) {
        c.kind = K::close;
        c.channelId = m.substr(8);
    } else if (startsWith(m, "Pin ")) {
        std::string_view rest = m.substr(4), id;
        // The PIN is the whole remainder, blanks included: "Pin ab 12 34" gives the PIN "12 34".
        // Without a second blank the kind stays unknown.
        if (cutAtBlank(rest, id)) {
            c.kind = K::pin;
            c.channelId = id;
            c.pin = rest;
        }
    } else if (startsWith(m, "fileMetadata ")) {
        c = parseOffer(m.substr(13));
    } else if (startsWith(m, "FileAccepted ")) {
        c.kind = K::accept;
        c.channelId = m.substr(13);
    } else if (startsWith(m, "FileBlock ")) {
        c = parseBlock(m.substr(10));
    } else if (startsWith(m, "FileSent ")) {
        c.kind = K::sent;
        c.channelId = m.substr(9);
    } else if (extensions && startsWith(m, "e2eCommit ")) {
        // With extensions off, these tests fail and the message falls through to unknown like any
        // unrecognised text.
        c = parseKeyMessage(m.substr(10), K::e2eCommit);
    } else if (extensions && startsWith(m, "e2eKey ")) {
        c = parseKeyMessage(m.substr(7), K::e2eKey);
    } else if (extensions && startsWith(m, "resumable ")) {
        c = parseChannelOnly(m.substr(10), K::resumable);
    } else if (extensions && startsWith(m, "resumeRefused ")) {
        c = parseChannelOnly(m.substr(14), K::resumeRefused);
    }
    return c;
}

std::string_view keyMessageKeyword(std::string_view message) {
    // The words carry no trailing blank, so "e2eKeyXYZ" is caught as well. The result views a
    // literal rather than `message`, and is empty when nothing matches.
    for (std::string_view word : {"e2eCommit", "e2eKey", "E2eCommit", "E2eKey"}) {
        if (startsWith(message, word))
            return word;
    }
    return {};
}

std::string_view keyword(Command::Kind kind) {
    using K = Command::Kind;
    // Keep these words in step with the prefixes in parseCommand. Leaving out a default label lets
    // compilers that check enum switches point at a kind added later.
    switch (kind) {
    case K::createWords:
        return "createShortID";
    case K::createUuid:
        return "createID";
    case K::join:
        return "joinID";
    case K::close:
        return "closeId";
    case K::pin:
        return "Pin";
    case K::offer:
        return "fileMetadata";
    case K::accept:
        return "FileAccepted";
    case K::block:
        return "FileBlock";
    case K::sent:
        return "FileSent";
    case K::e2eCommit:
        return "e2eCommit";
    case K::e2eKey:
        return "e2eKey";
    case K::resumable:
        return "resumable";
    case K::resumeRefused:
        return "resumeRefused";
    case K::unknown:
        break;
    }
    return "unknown";
}

std::string cleanMediaType(std::string_view offered) {
    constexpr std::string_view fallback = "application/octet-stream";
    auto slash = offered.find('/');
    // Both sides of the slash must be non-empty, so "/plain" and "text/" get the fallback.
    if (offered.size() > 127 || slash == std::string_view::npos || slash == 0 ||
        slash + 1 == offered.size())
        return std::string(fallback);
    for (std::size_t i = 0; i < offered.size(); ++i) {
        // Only the first slash is exempt. A second one, or the ";" and blank of "text/plain;
        // charset=utf-8", is no token character and selects the fallback.
        if (i != slash && !httptext::isTokenChar(offered[i]))
            return std::string(fallback);
    }
    return std::string(offered);
}

namespace {

// Length of the UTF-8 sequence at the start of `text` when it encodes a
// character that must not reach the receiver: a C1 control (U+0080-U+009F), or a
// bidirectional or invisible format character (U+200B-U+200F, U+202A-U+202E,
// U+2066-U+2069, U+FEFF), which can make "exe.txt" look like "txt.exe". 0 otherwise.
std::size_t hiddenCharacterLength(std::string_view text) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and never equal
    // 0xC2.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (text.size() >= 2 && byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F)
        return 2;
    if (text.size() < 3)
        return 0;
    // Joins the payload bits of a three-byte sequence; the next test decides whether it is one. E2
    // 80 AE gives 0x2000 | 0 | 0x2E = 0x202E, which is hidden.
    const unsigned code = (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    if ((byte(0) & 0xF0) != 0xE0 || (byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80)
        return 0;
    const bool hidden = (code >= 0x200B && code <= 0x200F) || (code >= 0x202A && code <= 0x202E) ||
                        (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
    return hidden ? 3 : 0;
}

} // namespace

std::string cleanFileName(std::string_view offered) {
    std::string name;
    name.reserve(offered.size());
    bool onlyDots = true;
    for (std::size_t i = 0; i < offered.size(); ++i) {
        if (std::size_t hidden = hiddenCharacterLength(offered.substr(i))) {
            name.push_back('_'); // one "_" per character, as for the bytes below
            // The loop's own ++i steps over the last byte: a three-byte character at 4 moves i to
            // 6, and the scan goes on at 7.
            i += hidden - 1;
            onlyDots = false;
            continue;
        }
        const auto ch = static_cast<unsigned char>(offered[i]);
        // Bytes of other UTF-8 characters are 0x80 or above and match none of these, so such
        // characters pass through unchanged.
        bool bad = ch < 0x20 || ch == 0x7F || ch == ':' || ch == '/' || ch == '\\';
        name.push_back(bad ? '_' : static_cast<char>(ch));
        onlyDots = onlyDots && ch == '.';
    }
    // The flag starts true and so also covers the empty name: "" becomes "_" and ".." becomes
    // "__", while "..a" is kept.
    if (onlyDots) // "", "." and ".." would not survive as a URL path segment
        name = std::string(std::max<std::size_t>(offered.size(), 1), '_');
    return name;
}

std::string transferFailedMessage(std::string_view channelId) {
    return "TransferFailed " + std::string(channelId);
}

std::string createdMessage(std::string_view channelId) {
    return "Created " + std::string(channelId);
}

std::string joinedMessage(std::string_view channelId) {
    return "Joined " + std::string(channelId);
}

std::string askJoinMessage(std::string_view peerAddress, std::string_view pin) {
    return "AskJoin " + std::string(peerAddress) + " " + std::string(pin);
}

std::string resumeFromMessage(std::uint64_t offset) {
    return "ResumeFrom " + std::to_string(offset);
}

std::string e2eCommitMessage(std::string_view value) {
    return "E2eCommit " + std::string(value);
}

std::string e2eKeyMessage(std::string_view value) {
    return "E2eKey " + std::string(value);
}

// The capital E and the blank must match the two composers above; a client's own "e2eKey " message
// does not count.
bool isKeyHandOver(std::string_view message) {
    return startsWith(message, "E2eCommit ") || startsWith(message, "E2eKey ");
}

// The name goes in twice, as part of the display text and as a field of its own. A colon inside it
// would shift the fields after it, which is why it must be cleaned beforehand.
std::string metadataMessage(std::string_view name, std::uint64_t size, std::string_view mediaType,
                            std::string_view key) {
    std::string m = "Metadata Incoming file:";
    m += name;
    m += " (";
    m += units::humanSize(size);
    m += ", ";
    m += mediaType;
    m += "):";
    m += name;
    m += ':';
    m += key;
    return m;
}

} // namespace relay
