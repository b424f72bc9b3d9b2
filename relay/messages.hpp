// The relay's side of the text protocol: recognising what a client sends and
// composing what the relay sends back. Pure functions, no I/O. Everything a
// client sends is treated as hostile: fields are checked, and text that the
// relay passes on (file name, media type) is cleaned first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

// One message from a client, cut into its fields. Views point into the
// message's bytes, which must outlive this.
struct Command {
    enum class Kind {
        unknown,       // no keyword matched, or the fields are malformed
        createWords,   // "createShortID"
        createUuid,    // "createID"
        join,          // "joinID <id>"
        close,         // "closeId <id>"
        pin,           // "Pin <id> <pin>"
        offer,         // "fileMetadata <id> <size> <type> <name>"
        accept,        // "FileAccepted <id>"
        block,         // "FileBlock <id> <n> \n<data>"
        sent,          // "FileSent <id>"
        e2eCommit,     // "e2eCommit <id> <value>", extension e2e/1
        e2eKey,        // "e2eKey <id> <value>", extension e2e/1
        resumable,     // "resumable <id>", extension resume/1
        resumeRefused, // "resumeRefused <id>", extension resume/1
    };
    Kind kind = Kind::unknown;
    std::string_view channelId;
    std::string_view pin;
    std::uint64_t size = 0;        // offer: the file size
    std::string_view mediaType;    // offer, as sent
    std::string_view name;         // offer, as sent
    std::uint64_t blockNumber = 0; // block
    std::string_view data;         // block: the data bytes
    std::string_view value;        // e2eCommit, e2eKey: 43 base64url characters
};

// With `extensions` false the messages of the extensions are unknown, as they are
// to a relay that never heard of them.
Command parseCommand(std::string_view message, bool extensions = true);

// The extensions the relay announces in its WebSocket handshake answer.
inline constexpr std::string_view kExtensionsHeader = "Ferrovane-Extensions";
inline constexpr std::string_view kExtensions = "e2e/1, resume/1";

// Whether `message` begins with the keyword of an extension's key message (the
// client's or the relay's), in which case a log line quotes no more of it than
// the keyword: what follows may be key material, however malformed.
std::string_view keyMessageKeyword(std::string_view message);

// The keyword of a kind, for log lines ("FileBlock").
std::string_view keyword(Command::Kind kind);

// The media type the relay serves an offer with: the offered value when it is a
// plain "type/subtype" of HTTP token characters (at most 127 bytes), otherwise
// "application/octet-stream". Nothing a client sends reaches a response header
// unchecked.
std::string cleanMediaType(std::string_view offered);

// The file name the relay reports and serves: colons (the "Metadata " field
// separator), slashes, backslashes, control bytes, C1 controls and the
// bidirectional and invisible format characters become "_", and a name made
// only of dots, or an empty one, gets its dots replaced too, so the name is
// always one harmless path segment.
std::string cleanFileName(std::string_view offered);

// Messages the relay sends.
std::string createdMessage(std::string_view channelId); // "Created <id>"
std::string joinedMessage(std::string_view channelId);  // "Joined <id>"
std::string askJoinMessage(std::string_view peerAddress, std::string_view pin);
// "TransferFailed <id>": to the uploading member when its transfer has failed,
// so it stops sending and does not report the file as sent. Clients that do not
// know it ignore it.
std::string transferFailedMessage(std::string_view channelId);
// "Metadata Incoming file:<name> (<size>, <type>):<name>:<key>". The first two
// colon fields are what the receiving client shows; `name` and `mediaType` must
// already be clean.
std::string metadataMessage(std::string_view name, std::uint64_t size, std::string_view mediaType,
                            std::string_view key);
// "ResumeFrom <offset>": to the uploader instead of "Accepted", when a download of its
// offer asks again from byte `offset`.
std::string resumeFromMessage(std::uint64_t offset);
// "E2eCommit <value>" and "E2eKey <value>": the other member's value, as it sent it.
std::string e2eCommitMessage(std::string_view value);
std::string e2eKeyMessage(std::string_view value);
// Whether `message` is one of those two.
bool isKeyHandOver(std::string_view message);

inline constexpr std::string_view kNoChannel = "NoChannel";
inline constexpr std::string_view kAskPin = "AskPin";
inline constexpr std::string_view kAccepted = "Accepted";
inline constexpr std::string_view kClosed = "Closed";
inline constexpr std::string_view kTimeout = "Timeout";

} // namespace relay
