// A channel's end-to-end encryption: the key agreement with the peer through the
// relay, its outcome (the safety code, or why the channel stays plain), and the keys
// of the offers sealed each way. Everything secret lives here, behind one lock, and
// goes when the channel goes (a new channel, "Closed", a new connection); none of
// it is ever printed.
#pragma once

#include "app/upload.hpp"
#include "e2ee/key_agreement.hpp"
#include "e2ee/session.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace gui {

// What the row under the entries says once the channel's state is known.
inline constexpr std::string_view kEncryptedText = "End-to-end encrypted \xc2\xb7 safety code ";
inline constexpr std::string_view kPlainText =
    "Not end-to-end encrypted: the relay can read this file";

// Our last offer as its upload needs it.
struct Outgoing {
    bool sealed = false;
    // The records' key; empty for a plain offer, and for a sealed one whose channel
    // ended (its keys went with it: such an offer is never sent plain).
    std::optional<app::SealedUpload> upload;
};

// The peer's offer as opened here, with the sealed name its download URL carries.
struct IncomingSealed {
    e2ee::OpenedOffer offer;
    std::string sealedName;
};

class EndToEnd {
public:
    enum class Phase {
        None,      // no channel, or one not yet complete
        Committed, // our commitment went out; waiting for the peer's
        KeySent,   // our key went out; waiting for the peer's
        Agreed,    // the session is agreed: offers are sealed
        Plain,     // this channel moves files as the relay can read them
    };

    Phase phase() const;
    // The row's text when it shows no transfer: empty while nothing is known yet.
    std::string rowText() const;

    // Forgets every key: a new channel, a closed one, a new connection. Only that
    // our last offer was sealed is kept.
    void reset();

    // A complete channel on a connection whose relay announced the extension: a
    // fresh key pair; gives the commitment text to send, or the error (then plain).
    std::optional<std::string> begin(std::error_code& error);
    // The peer's commitment while ours waits: kept; gives our key text to send.
    std::optional<std::string> peerCommitted(std::string_view commitment);
    // The peer's key after its commitment: the session, or why not (then plain).
    // Gives true when this call settled the phase (agreed or plain).
    bool peerKey(std::string_view channelId, std::string_view key, std::error_code& error);
    // Makes the channel plain; true when it was not plain before (say so once).
    bool makePlain();

    std::string safetyCodeText() const;

    // Seals an offer of ours when agreed; empty otherwise or when it cannot be sealed.
    std::optional<e2ee::SealedOffer> seal(std::uint64_t size, std::string_view mediaType,
                                          std::string_view name, std::error_code& error) const;
    // Opens the peer's offer when agreed; empty when not agreed or it is no sealed offer.
    std::optional<e2ee::OpenedOffer> open(std::string_view sealedName) const;

    // The offer of ours an acceptance uploads: sealed, or empty for a plain offer.
    void setOutgoing(std::optional<app::SealedUpload> upload);
    Outgoing outgoing() const;
    // The peer's offer a download fetches: sealed, or empty for a plain offer.
    void setIncoming(std::optional<IncomingSealed> incoming);
    std::optional<IncomingSealed> incoming() const;

private:
    mutable std::mutex mutex_;
    Phase phase_ = Phase::None;
    std::unique_ptr<e2ee::KeyPair> keys_;
    std::string peerCommitment_;
    std::shared_ptr<const e2ee::Session> session_;
    Outgoing outgoing_;
    std::optional<IncomingSealed> incoming_;
};

} // namespace gui
