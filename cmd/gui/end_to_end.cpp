/*
 * Holds one channel's key agreement as a small state machine, with its keys, session and sealed
 * offers behind one mutex. begin starts from whatever phase it finds, but peerCommitted and
 * peerKey act only in the phase the step before them left, so a message out of turn changes
 * nothing. Once Agreed, seal and open work through the session. The public methods take the lock
 * themselves, so none may call another while holding it.
 */
#include "end_to_end.hpp"

namespace gui {

EndToEnd::Phase EndToEnd::phase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

std::string EndToEnd::rowText() const {
    std::lock_guard lock(mutex_);
    // Asks the session directly: this class's own safetyCodeText would lock mutex_ a second time,
    // which std::mutex does not allow.
    if (phase_ == Phase::Agreed)
        return std::string(kEncryptedText) + session_->safetyCodeText();
    if (phase_ == Phase::Plain)
        return std::string(kPlainText);
    return {};
}

void EndToEnd::reset() {
    std::lock_guard lock(mutex_);
    phase_ = Phase::None;
    keys_.reset();
    peerCommitment_.clear();
    session_.reset();
    // outgoing_.sealed stays set, so an offer that lost its key can still be told from a plain
    // one.
    outgoing_.upload.reset();
    incoming_.reset();
}

std::optional<std::string> EndToEnd::begin(std::error_code& error) {
    std::lock_guard lock(mutex_);
    keys_ = e2ee::KeyPair::generate(error);
    if (!keys_) {
        phase_ = Phase::Plain;
        return std::nullopt;
    }
    phase_ = Phase::Committed;
    return keys_->commitmentText();
}

std::optional<std::string> EndToEnd::peerCommitted(std::string_view commitment) {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Committed)
        return std::nullopt; // no commitment of ours waits for one
    // A second commitment finds KeySent and is turned away, so the one kept before our key went
    // out cannot be replaced.
    peerCommitment_ = std::string(commitment);
    phase_ = Phase::KeySent;
    return keys_->publicKeyText();
}

bool EndToEnd::peerKey(std::string_view channelId, std::string_view key, std::error_code& error) {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::KeySent)
        return false;
    std::unique_ptr<e2ee::Session> session = keys_->agree(channelId, peerCommitment_, key, error);
    keys_.reset(); // the private key has done its one job
    peerCommitment_.clear();
    if (!session) {
        phase_ = Phase::Plain;
        // True although no session came of it: the phase is settled, and the caller tells the
        // outcome by `error`.
        return true;
    }
    session_ = std::move(session);
    phase_ = Phase::Agreed;
    return true;
}

bool EndToEnd::makePlain() {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Plain)
        return false;
    // Also ends an agreement still under way: a peer key arriving later finds Plain and is
    // ignored.
    phase_ = Phase::Plain;
    keys_.reset();
    peerCommitment_.clear();
    session_.reset();
    return true;
}

std::string EndToEnd::safetyCodeText() const {
    std::lock_guard lock(mutex_);
    return session_ ? session_->safetyCodeText() : std::string();
}

std::optional<e2ee::SealedOffer> EndToEnd::seal(std::uint64_t size, std::string_view mediaType,
                                                std::string_view name,
                                                std::error_code& error) const {
    std::lock_guard lock(mutex_);
    // Leaves `error` untouched, which is how the caller tells "not agreed" from a failed sealing.
    if (phase_ != Phase::Agreed)
        return std::nullopt;
    return session_->sealOffer(size, mediaType, name, error);
}

std::optional<e2ee::OpenedOffer> EndToEnd::open(std::string_view sealedName) const {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Agreed)
        return std::nullopt;
    std::error_code ignored; // a name that does not open is a plain offer's
    return session_->openOffer(sealedName, ignored);
}

void EndToEnd::setOutgoing(std::optional<app::SealedUpload> upload) {
    std::lock_guard lock(mutex_);
    outgoing_.sealed = upload.has_value();
    outgoing_.upload = std::move(upload);
}

Outgoing EndToEnd::outgoing() const {
    std::lock_guard lock(mutex_);
    return outgoing_;
}

void EndToEnd::setIncoming(std::optional<IncomingSealed> incoming) {
    std::lock_guard lock(mutex_);
    incoming_ = std::move(incoming);
}

std::optional<IncomingSealed> EndToEnd::incoming() const {
    std::lock_guard lock(mutex_);
    return incoming_;
}

} // namespace gui
