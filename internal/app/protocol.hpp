// The relay's text protocol as plain functions: composing every message the
// client sends and recognising and cutting every message it receives. No I/O.
//
// Texts are byte strings and go into messages exactly as given: nothing is
// escaped, trimmed or checked, so an empty channel ID leaves two blanks side by
// side and a file name may hold blanks. Recognition looks only at the bytes, not
// at whether the WebSocket message was text or binary.
#pragma once

#include "units/human_size.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// ---- Messages the client sends --------------------------------------------

std::string composeCreateShortId();                                       // "createShortID"
std::string composeCreateId();                                            // "createID"
std::string composeJoinId(std::string_view channelId);                    // "joinID <id>"
std::string composeCloseId(std::string_view channelId);                   // "closeId <id>"
std::string composeFileAccepted(std::string_view channelId);              // "FileAccepted <id>"
std::string composeFileSent(std::string_view channelId);                  // "FileSent <id>"
std::string composePin(std::string_view channelId, std::string_view pin); // "Pin <id> <pin>"

// "fileMetadata <id> <size> <type> <name>"; the name is the last field and may
// hold blanks.
std::string composeFileMetadata(std::string_view channelId, std::int64_t size,
                                std::string_view mediaType, std::string_view fileName);

// End-to-end key agreement, sent only to a relay that announced it:
// "e2eCommit <id> <commitment>" and "e2eKey <id> <publicKey>" (43 base64url characters each).
std::string composeE2eCommit(std::string_view channelId, std::string_view commitment);
std::string composeE2eKey(std::string_view channelId, std::string_view publicKey);

// Resuming a cut download, sent only to a relay that announced it: "resumable <id>"
// after each offer (this client can send the offer again from an offset), and
// "resumeRefused <id>" when it cannot send from the offset the relay asked for.
std::string composeResumable(std::string_view channelId);
std::string composeResumeRefused(std::string_view channelId);

// "FileBlock <id> <n> \n" followed by the block's bytes, all in one message.
std::string composeFileBlock(std::string_view channelId, std::uint64_t blockNumber,
                             std::string_view data);

// The header alone, appended to `out`, so the upload can build header and data
// in one buffer (reserve fileBlockHeaderSize() + data size, append the header,
// then the data) without a second copy of the block.
void appendFileBlockHeader(std::string& out, std::string_view channelId, std::uint64_t blockNumber);
std::size_t fileBlockHeaderSize(std::string_view channelId, std::uint64_t blockNumber);

// ---- Messages the client receives -----------------------------------------

// In the order the keywords are tried. None: the message begins with no keyword.
enum class MessageKind {
    Created,   // "Created "
    Metadata,  // "Metadata "
    Accepted,  // "Accepted"
    Closed,    // "Closed"
    AskPin,    // "AskPin"
    AskJoin,   // "AskJoin"
    Joined,    // "Joined"
    NoChannel, // "NoChannel"
    Timeout,   // "Timeout"
    // "TransferFailed <id>": the relay could not deliver the file this client
    // uploads (or has just uploaded) on that channel. Begins with no other keyword.
    TransferFailed,
    // "E2eCommit <commitment>" and "E2eKey <publicKey>": the peer's values of the key
    // agreement, which the relay passes on only after this client sent its own.
    E2eCommit,
    E2eKey,
    // "ResumeFrom <offset>": instead of "Accepted", a download of this client's current
    // offer asks again from byte <offset>; sent only to an offer marked "resumable ".
    ResumeFrom,
    None,
};

// The keyword a kind is recognised by (empty for None).
std::string_view keyword(MessageKind kind);

// The first kind whose whole keyword the message begins with; case-sensitive,
// whatever follows the keyword.
MessageKind recognize(std::string_view message);

// Cuts at every `separator`: two separators in a row give an empty field, and a
// message of n separators gives n + 1 fields. Field 1 (index 0) holds the
// keyword. The views point into `message`.
std::vector<std::string_view> splitFields(std::string_view message, char separator);

// "Created ": field 2 cut at blanks, the new channel ID; empty when nothing
// (or another blank) follows the keyword.
std::string createdChannelId(std::string_view message);

// "TransferFailed ": the channel ID, everything after the keyword.
std::string transferFailedChannelId(std::string_view message);
// Whether the message is the relay's failure notice for `channelId`.
bool isTransferFailedFor(std::string_view message, std::string_view channelId);

// "E2eCommit " / "E2eKey ": the value, everything after the keyword.
std::string e2eValue(std::string_view message);

// "ResumeFrom ": the offset, a decimal count with no sign and no leading zero;
// empty when the rest of the message is anything else.
std::optional<std::uint64_t> resumeOffset(std::string_view message);

// "Metadata " cut at colons. Empty when it has fewer than four fields.
struct MetadataFields {
    std::string display;  // fields 1 and 2 joined by one blank ("Metadata ..." included)
    std::string fileName; // field 3
    std::string key;      // field 4, the download key
    // The size the relay announces in field 2, "<name> (<size>, <type>)", as the
    // range of byte counts its rounded form stands for; empty when it gives none.
    std::optional<units::SizeRange> announcedSize;
};
std::optional<MetadataFields> parseMetadata(std::string_view message);

// "AskJoin" cut at blanks. Empty when it has fewer than three fields.
struct AskJoinFields {
    std::string peerAddress; // field 2
    std::string pin;         // field 3
};
std::optional<AskJoinFields> parseAskJoin(std::string_view message);

} // namespace app
