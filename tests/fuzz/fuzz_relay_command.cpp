// libFuzzer target for the relay's reading of client messages. Each input is one
// message from a client. Its fields must lie inside it and spell it again; an
// offer's name and media type must come out of cleaning in forms no receiver can
// misread, and the "Metadata" message built from them must read back as the
// client cuts it, down to the size. A key message carries exactly one value of
// 43 base64url characters; "resumable" and "resumeRefused" one channel ID
// without a blank. The cleaners, and the reading of a resumed download's Range
// header, also get every input whole.
#include "check.hpp"
#include "httptext/segment.hpp"
#include "relay/download_path.hpp"
#include "relay/messages.hpp"
#include "relay/resume_range.hpp"
#include "units/human_size.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using relay::Command;
using K = Command::Kind;

// A download key as a cluster node makes them.
constexpr std::string_view kKey = "relay2.1f0c5a7e9b3d4c2a8e6f0b1d3c5a7e9b";
constexpr std::string_view kAnyType = "application/octet-stream";

bool sameCommand(const Command& a, const Command& b) {
    return a.kind == b.kind && a.channelId == b.channelId && a.pin == b.pin && a.size == b.size &&
           a.mediaType == b.mediaType && a.name == b.name && a.blockNumber == b.blockNumber &&
           a.data == b.data && a.value == b.value;
}

// The message a client sends for `c`, numbers in plain decimal.
std::string compose(const Command& c) {
    std::string m(relay::keyword(c.kind));
    switch (c.kind) {
    case K::unknown:
    case K::createWords:
    case K::createUuid:
        break;
    case K::join:
    case K::close:
    case K::accept:
    case K::sent:
    case K::resumable:
    case K::resumeRefused:
        m.append(" ").append(c.channelId);
        break;
    case K::pin:
        m.append(" ").append(c.channelId).append(" ").append(c.pin);
        break;
    case K::offer:
        m.append(" ").append(c.channelId).append(" ").append(std::to_string(c.size));
        m.append(" ").append(c.mediaType).append(" ").append(c.name);
        break;
    case K::block:
        m.append(" ").append(c.channelId).append(" ").append(std::to_string(c.blockNumber));
        m.append(" \n").append(c.data);
        break;
    case K::e2eCommit:
    case K::e2eKey:
        m.append(" ").append(c.channelId).append(" ").append(c.value);
        break;
    }
    return m;
}

// The field that runs to the end of a message of c's kind, if one does.
std::optional<std::string_view> lastField(const Command& c) {
    switch (c.kind) {
    case K::join:
    case K::close:
    case K::accept:
    case K::sent:
    case K::resumable:
    case K::resumeRefused:
        return c.channelId;
    case K::pin:
        return c.pin;
    case K::offer:
        return c.name;
    case K::block:
        return c.data;
    case K::e2eCommit:
    case K::e2eKey:
        return c.value;
    default:
        return std::nullopt;
    }
}

// Fields lie in the message, the last one of each kind at its end.
void checkFields(const Command& c, std::string_view message) {
    for (const std::string_view field : {c.channelId, c.pin, c.mediaType, c.name, c.data, c.value})
        CHECK(field.empty() || fuzz::within(field, message));
    if (const auto last = lastField(c))
        CHECK(fuzz::isTailOf(*last, message));
}

// A key message's value is what the other member is handed: 32 bytes in
// base64url, nothing a log line or another message could be cut at.
void checkKeyValue(const Command& c) {
    const bool keyMessage = c.kind == K::e2eCommit || c.kind == K::e2eKey;
    CHECK(keyMessage == !c.value.empty());
    if (!keyMessage)
        return;
    CHECK(c.value.size() == 43);
    for (const char ch : c.value)
        CHECK((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_');
    CHECK(c.channelId.find(' ') == std::string_view::npos);
    CHECK(relay::parseCommand(std::string(c.value)).kind == K::unknown);
}

// A resume message names one channel: something, and no blank in it.
void checkResumeMessage(const Command& c) {
    if (c.kind != K::resumable && c.kind != K::resumeRefused)
        return;
    CHECK(!c.channelId.empty() && c.channelId.find(' ') == std::string_view::npos);
}

// Only "bytes=<digits>-" gives an offset, and the offset written again reads the same.
void checkResumeRange(std::string_view value) {
    const auto from = relay::parseResumeRange(value);
    if (!from)
        return;
    CHECK(value.starts_with("bytes=") && value.ends_with('-') && value.size() > 7);
    for (const char ch : value.substr(6, value.size() - 7))
        CHECK(ch >= '0' && ch <= '9');
    CHECK(relay::parseResumeRange("bytes=" + std::to_string(*from) + "-") == from);
}

bool isExtensionKind(K kind) {
    return kind == K::e2eCommit || kind == K::e2eKey || kind == K::resumable ||
           kind == K::resumeRefused;
}

// Spelling the fields again gives a message that reads the same, fields of other
// kinds left empty; only numbers written with leading zeros come out shorter.
void checkRoundTrip(const Command& c, std::string_view message) {
    const std::string again = compose(c);
    CHECK(sameCommand(relay::parseCommand(again), c));
    if (c.kind == K::offer || c.kind == K::block)
        CHECK(again.size() <= message.size());
    else
        CHECK(again == message);
}

// "type/subtype" of HTTP token characters, at most 127 bytes.
bool isPlainMediaType(std::string_view type) {
    constexpr std::string_view tokenMarks = "!#$%&'*+-.^_`|~";
    const auto slash = type.find('/');
    if (type.size() > 127 || slash == 0 || slash == std::string_view::npos ||
        slash + 1 == type.size())
        return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        const char ch = type[i];
        const bool alnum =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (i != slash && !alnum && tokenMarks.find(ch) == std::string_view::npos)
            return false;
    }
    return true;
}

std::string checkCleanMediaType(std::string_view offered) {
    std::string type = relay::cleanMediaType(offered);
    CHECK(type == (isPlainMediaType(offered) ? offered : kAnyType));
    return type;
}

std::string utf8(char32_t code) {
    if (code < 0x800)
        return {static_cast<char>(0xC0 | code >> 6), static_cast<char>(0x80 | (code & 0x3F))};
    return {static_cast<char>(0xE0 | code >> 12), static_cast<char>(0x80 | (code >> 6 & 0x3F)),
            static_cast<char>(0x80 | (code & 0x3F))};
}

// C1 controls and the bidirectional and invisible format characters, as UTF-8.
const std::vector<std::string>& hiddenCharacters() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        constexpr std::array<std::pair<char32_t, char32_t>, 5> ranges{
            {{0x80, 0x9F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2066, 0x2069}, {0xFEFF, 0xFEFF}}};
        for (const auto& [first, last] : ranges)
            for (char32_t code = first; code <= last; ++code)
                out.push_back(utf8(code));
        return out;
    }();
    return all;
}

std::string checkCleanFileName(std::string_view offered) {
    std::string name = relay::cleanFileName(offered);
    CHECK(!name.empty());
    CHECK(name.find_first_not_of('.') != std::string::npos);
    for (const char ch : name) {
        const auto byte = static_cast<unsigned char>(ch);
        CHECK(byte >= 0x20 && byte != 0x7F && ch != '/' && ch != '\\' && ch != ':');
    }
    for (const auto& hidden : hiddenCharacters())
        CHECK(name.find(hidden) == std::string::npos);
    CHECK(name.size() <= std::max<std::size_t>(offered.size(), 1));
    CHECK(relay::cleanFileName(name) == name);
    // The receiver downloads it at the URL it builds from the name and the key.
    const auto path = relay::parseDownloadTarget("/download/" + httptext::encodeSegment(kKey) +
                                                 "/" + httptext::encodeSegment(name));
    CHECK(path && path->key == kKey && path->name == name);
    return name;
}

std::vector<std::string_view> cutAtColons(std::string_view text) {
    std::vector<std::string_view> fields;
    for (std::size_t colon; (colon = text.find(':')) != std::string_view::npos;) {
        fields.push_back(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    }
    fields.push_back(text);
    return fields;
}

// "Metadata Incoming file:<name> (<size>, <type>):<name>:<key>", read as the
// client reads it: four colon fields, the summary opened by its last " (".
void checkMetadata(std::string_view name, std::uint64_t size, std::string_view type) {
    const std::string message = relay::metadataMessage(name, size, type, kKey);
    const auto fields = cutAtColons(message);
    CHECK(fields.size() == 4);
    CHECK(fields[0] == "Metadata Incoming file" && fields[2] == name && fields[3] == kKey);
    const std::string_view summary = fields[1];
    const auto open = summary.rfind(" (");
    CHECK(open == name.size() && summary.substr(0, open) == name && summary.ends_with(')'));
    const std::string_view sizeAndType = summary.substr(open + 2, summary.size() - open - 3);
    const auto comma = sizeAndType.find(", ");
    CHECK(comma != std::string_view::npos && sizeAndType.substr(comma + 2) == type);
    const auto range = units::parseHumanSize(sizeAndType.substr(0, comma));
    CHECK(range && range->low <= size && size <= range->high);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const Command c = relay::parseCommand(message);
    checkFields(c, message);
    checkKeyValue(c);
    checkResumeMessage(c);
    checkResumeRange(message);
    // A relay without the extensions reads the same, their messages aside.
    const Command plain = relay::parseCommand(message, false);
    CHECK(isExtensionKind(c.kind) ? plain.kind == K::unknown : sameCommand(plain, c));
    if (c.kind != K::unknown)
        checkRoundTrip(c, message);
    if (c.kind == K::offer) {
        checkMetadata(checkCleanFileName(c.name), c.size, checkCleanMediaType(c.mediaType));
    } else {
        checkCleanFileName(message);
        checkCleanMediaType(message);
    }
    return 0;
}
