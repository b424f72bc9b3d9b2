/*
 * Builds the relay's outgoing messages by joining a keyword, a channel ID and further fields with
 * blanks, and takes incoming ones apart again. One keyword table drives both recognize() and the
 * extractors that strip a keyword, so the two agree on where a value begins. Nothing here keeps
 * state between calls. The cutting helpers return views into the message, and the extractors copy
 * what they find, so their results outlive it.
 */
#include "app/protocol.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace app {

namespace {

// Plain decimal, as printf's %d writes it, without a locale in the way.
template <typename Int> std::string_view decimal(Int value, std::array<char, 24>& buffer) {
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)ec; // 24 bytes hold any 64-bit value with its sign
    // The view points into the caller's buffer, which must therefore stay alive and unchanged
    // while the text is in use.
    return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

// No blank is put between the two parts, so the keyword passed in has to bring its own trailing
// one.
std::string keywordAndId(std::string_view keyword, std::string_view channelId) {
    std::string out;
    out.reserve(keyword.size() + channelId.size());
    out.append(keyword).append(channelId);
    return out;
}

// The blank at the end of a keyword is part of the match: "Created" alone is not recognised, while
// "Accepted" matches whatever follows it. The array size must equal the number of entries, since a
// spare slot would hold an empty keyword, which every message begins with.
constexpr std::array<std::pair<MessageKind, std::string_view>, 13> kKeywords{{
    {MessageKind::Created, "Created "},
    {MessageKind::Metadata, "Metadata "},
    {MessageKind::Accepted, "Accepted"},
    {MessageKind::Closed, "Closed"},
    {MessageKind::AskPin, "AskPin"},
    {MessageKind::AskJoin, "AskJoin"},
    {MessageKind::Joined, "Joined"},
    {MessageKind::NoChannel, "NoChannel"},
    {MessageKind::Timeout, "Timeout"},
    {MessageKind::TransferFailed, "TransferFailed "},
    {MessageKind::E2eCommit, "E2eCommit "},
    {MessageKind::E2eKey, "E2eKey "},
    {MessageKind::ResumeFrom, "ResumeFrom "},
}};

// Field `n` counted from 1, or nothing when the message has fewer fields.
std::string_view field(const std::vector<std::string_view>& fields, std::size_t n) {
    // `n` must be at least 1, because 0 would pass the test and index before the first field.
    return n <= fields.size() ? fields[n - 1] : std::string_view{};
}

} // namespace

std::string composeCreateShortId() {
    return "createShortID";
}
std::string composeCreateId() {
    return "createID";
}
std::string composeJoinId(std::string_view channelId) {
    return keywordAndId("joinID ", channelId);
}
std::string composeCloseId(std::string_view channelId) {
    return keywordAndId("closeId ", channelId);
}
std::string composeFileAccepted(std::string_view channelId) {
    return keywordAndId("FileAccepted ", channelId);
}
std::string composeFileSent(std::string_view channelId) {
    return keywordAndId("FileSent ", channelId);
}

std::string composePin(std::string_view channelId, std::string_view pin) {
    std::string out = keywordAndId("Pin ", channelId);
    out.append(" ").append(pin);
    return out;
}

std::string composeFileMetadata(std::string_view channelId, std::int64_t size,
                                std::string_view mediaType, std::string_view fileName) {
    std::array<char, 24> digits;
    std::string out = keywordAndId("fileMetadata ", channelId);
    out.append(" ").append(decimal(size, digits));
    out.append(" ").append(mediaType);
    out.append(" ").append(fileName);
    return out;
}

std::string composeE2eCommit(std::string_view channelId, std::string_view commitment) {
    std::string out = keywordAndId("e2eCommit ", channelId);
    out.append(" ").append(commitment);
    return out;
}

std::string composeE2eKey(std::string_view channelId, std::string_view publicKey) {
    std::string out = keywordAndId("e2eKey ", channelId);
    out.append(" ").append(publicKey);
    return out;
}

std::string composeResumable(std::string_view channelId) {
    return keywordAndId("resumable ", channelId);
}

std::string composeResumeRefused(std::string_view channelId) {
    return keywordAndId("resumeRefused ", channelId);
}

// Must count exactly what appendFileBlockHeader() writes. For channel "ab" and block 12 that is 10
// + 2 + 1 + 2 + 2 = 17 bytes.
std::size_t fileBlockHeaderSize(std::string_view channelId, std::uint64_t blockNumber) {
    std::array<char, 24> digits;
    // "FileBlock " id " " n " \n"
    return 10 + channelId.size() + 1 + decimal(blockNumber, digits).size() + 2;
}

void appendFileBlockHeader(std::string& out, std::string_view channelId,
                           std::uint64_t blockNumber) {
    std::array<char, 24> digits;
    out.append("FileBlock ").append(channelId);
    out.append(" ").append(decimal(blockNumber, digits)).append(" \n");
}

std::string composeFileBlock(std::string_view channelId, std::uint64_t blockNumber,
                             std::string_view data) {
    std::string out;
    // Reserving header and data together lets both appends run without the string growing again.
    out.reserve(fileBlockHeaderSize(channelId, blockNumber) + data.size());
    appendFileBlockHeader(out, channelId, blockNumber);
    out.append(data);
    return out;
}

// None has no table entry and falls through to the empty text. Do not test a message against that
// result, as every message starts with an empty text.
std::string_view keyword(MessageKind kind) {
    for (const auto& [k, word] : kKeywords)
        if (k == kind)
            return word;
    return {};
}

MessageKind recognize(std::string_view message) {
    for (const auto& [kind, word] : kKeywords)
        if (message.starts_with(word))
            return kind;
    return MessageKind::None;
}

// The result always holds at least one field: an empty message gives a single empty one, and
// "a::b" gives "a", "" and "b".
std::vector<std::string_view> splitFields(std::string_view message, char separator) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = message.find(separator, start);
        if (at == std::string_view::npos) {
            fields.push_back(message.substr(start));
            return fields;
        }
        fields.push_back(message.substr(start, at - start));
        // After a trailing separator `start` equals the message's length, which substr() still
        // accepts, so the last field comes out empty.
        start = at + 1;
    }
}

// The keyword itself is not checked here, so call this only once recognize() has said Created.
// "Created abc def" gives "abc".
std::string createdChannelId(std::string_view message) {
    return std::string(field(splitFields(message, ' '), 2));
}

// The ID is not cut at blanks. An empty result means either another kind of message or a notice
// with no ID.
std::string transferFailedChannelId(std::string_view message) {
    const auto word = keyword(MessageKind::TransferFailed);
    return message.starts_with(word) ? std::string(message.substr(word.size())) : std::string();
}

// Both kinds are accepted and the result does not say which one it was; the caller has to learn
// that from recognize().
std::string e2eValue(std::string_view message) {
    for (const auto kind : {MessageKind::E2eCommit, MessageKind::E2eKey})
        if (const auto word = keyword(kind); message.starts_with(word))
            return std::string(message.substr(word.size()));
    return {};
}

std::optional<std::uint64_t> resumeOffset(std::string_view message) {
    const auto word = keyword(MessageKind::ResumeFrom);
    if (!message.starts_with(word))
        return std::nullopt;
    const std::string_view digits = message.substr(word.size());
    // from_chars alone would take a leading zero and stop quietly at the first non-digit.
    if (digits.empty() || digits.front() == '0')
        return std::nullopt;
    // A number too large for 64 bits sets `ec`, and text such as "12x" leaves `end` short of the
    // last character; both are refused. As a leading zero is refused too, "0" included, a returned
    // offset is at least 1.
    std::uint64_t offset = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    if (ec != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return offset;
}

// The kind is tested first because transferFailedChannelId() gives an empty text for other
// messages, which would otherwise equal an empty `channelId`.
bool isTransferFailedFor(std::string_view message, std::string_view channelId) {
    return recognize(message) == MessageKind::TransferFailed &&
           transferFailedChannelId(message) == channelId;
}

// Cutting at colons leaves the keyword inside the first field, which is why it shows up in
// `display`. Fields after the fourth are ignored.
std::optional<MetadataFields> parseMetadata(std::string_view message) {
    const auto fields = splitFields(message, ':');
    if (fields.size() < 4)
        return std::nullopt;
    MetadataFields out;
    out.display.append(fields[0]).append(" ").append(fields[1]);
    out.fileName = fields[2];
    out.key = fields[3];
    // The last " (" opens the summary: the name before it may hold brackets too.
    const std::string_view summary = fields[1];
    // For "a (b) (2 KB, text/plain)" the search from the right skips "(b)", and the text up to the
    // next ", " is "2 KB". With no " (" at all the announced size stays empty, but the message is
    // still accepted.
    const auto open = summary.rfind(" (");
    if (open != std::string_view::npos) {
        const auto size = summary.substr(open + 2);
        out.announcedSize = units::parseHumanSize(size.substr(0, size.find(", ")));
    }
    return out;
}

// Fields after the third are ignored. Two blanks in a row make an empty field, which counts
// towards the three and shifts the later ones along.
std::optional<AskJoinFields> parseAskJoin(std::string_view message) {
    const auto fields = splitFields(message, ' ');
    if (fields.size() < 3)
        return std::nullopt;
    return AskJoinFields{std::string(fields[1]), std::string(fields[2])};
}

} // namespace app
