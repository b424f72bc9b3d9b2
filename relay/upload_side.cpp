/*
 * Matches the uploads arriving on a channel with the transfers that downloads asked for, by
 * counting acceptances and uploads. accept() and resume() leave a new transfer pending, block
 * number 0 starts an upload and makes the pending transfer active, and sent() closes it. An upload
 * that finds nothing pending is still counted, but its blocks are dropped. The static functions
 * apply these steps to a member's messages, refuse what does not fit and hand transfers that must
 * fail to the outbox. accept() and resume() read the offer unchecked, so the matching refusal
 * check must come back empty first.
 */
#include "relay/upload_side.hpp"

#include "relay/channel_events.hpp"
#include "relay/log.hpp"
#include "relay/messages.hpp"
#include "relay/outbox.hpp"
#include "relay/refusal.hpp"

namespace relay {

namespace {

// Acceptances that may wait for their uploads at once.
constexpr unsigned kMaxWaitingUploads = 4;

} // namespace

// Empty means the offer may be accepted. A latest transfer that failed passes, so a failed
// download can be started again from the beginning.
std::string_view UploadSide::acceptanceRefusal() const {
    if (!offer)
        return "nothing offered";
    if (offer->last && offer->last->succeeded())
        return "already delivered";
    if (offer->last && !offer->last->finished())
        return "already accepted";
    // Uploads never overtake acceptances here, as block() and sent() check before counting, so the
    // difference cannot wrap. With six acceptances and two uploads, four are waiting and the next
    // is refused.
    if (acceptances - uploads >= kMaxWaitingUploads)
        return "too many waiting";
    return {};
}

std::shared_ptr<Transfer> UploadSide::accept(const std::string& channelId,
                                             const MemberPtr& uploader, std::size_t bufferLimit,
                                             std::shared_ptr<Transfer>& superseded) {
    return resume(channelId, uploader, bufferLimit, 0, superseded);
}

std::string_view UploadSide::resumeRefusal(std::uint64_t from) const {
    if (!offer)
        return "nothing offered";
    if (!offer->resumable)
        return "not resumable";
    if (!offer->last)
        return "never accepted";
    const auto upTo = offer->last->resumableUpTo();
    if (!upTo)
        return "its latest transfer did not fail by its download";
    // Zero is refused because a transfer starting at 0 does not count as resumed; starting over
    // goes through accept(). At the file's size there is nothing left to send.
    if (from == 0 || from >= offer->size)
        return "offset outside the file";
    // A later start would leave a gap in the file. If 600 bytes may have arrived, 600 and anything
    // lower pass, while 601 is refused.
    if (from > *upTo)
        return "offset beyond what reached the download";
    if (acceptances - uploads >= kMaxWaitingUploads)
        return "too many waiting";
    return {};
}

std::shared_ptr<Transfer> UploadSide::resume(const std::string& channelId,
                                             const MemberPtr& uploader, std::size_t bufferLimit,
                                             std::uint64_t from,
                                             std::shared_ptr<Transfer>& superseded) {
    auto t = std::make_shared<Transfer>(
        Transfer::Info{channelId, offer->key, offer->name, offer->mediaType, offer->size, from,
                       uploader ? uploader->executor() : boost::asio::any_io_executor{}},
        bufferLimit);
    // The message is built now and the member held weakly, so the notice needs nothing from this
    // object and does not keep a departed uploader alive.
    t->onFailure(
        [weak = std::weak_ptr<Member>(uploader), notice = transferFailedMessage(channelId)] {
            if (auto member = weak.lock())
                member->deliver(notice);
        });
    // Handed back for the caller to fail. It may be null, or a transfer that has already failed,
    // for which another fail() does nothing.
    superseded = std::move(pending);
    offer->last = t;
    pending = t;
    ++acceptances;
    return t;
}

std::shared_ptr<Transfer> UploadSide::refuseResume() {
    if (!pending || !pending->resumed())
        return nullptr;
    // No upload will follow for this acceptance, so it is taken back; otherwise it would hold a
    // waiting place and let an unrelated upload pass as accepted.
    --acceptances;
    return std::move(pending);
}

UploadSide::BlockStep UploadSide::block(std::uint64_t number) {
    BlockStep step;
    if (number == 0) {
        // Block 0 ends the previous upload even when the new one is then refused, so later blocks
        // are refused as well until an accepted upload begins.
        step.abandoned = std::move(active);
        active.reset();
        dropping = false;
        if (uploads >= acceptances) {
            step.refusal = "nothing accepted";
            return step;
        }
        ++uploads;
        // The first upload to start takes the newest transfer. After two acceptances without an
        // upload, the first upload feeds the second transfer and the second upload is dropped.
        if (pending)
            active = std::move(pending);
        else
            dropping = true;
        pending.reset();
    } else if (!active && !dropping) {
        step.refusal = "no upload in progress";
        return step;
    }
    // Null while dropping, which is not a refusal. Apart from 0, the number is not checked here;
    // Transfer::push() checks the order.
    step.transfer = active;
    return step;
}

Channels::BlockTarget UploadSide::takeBlock(UploadSide* side, const std::string* draining,
                                            const Member& m, std::string_view id,
                                            std::uint64_t number, Outbox& out) {
    const auto what = "FileBlock for channel=" + printable(id) + ": ";
    if (!side) {
        if (draining && !draining->empty() && *draining == id)
            return {}; // the rest of an upload whose channel has ended
        refuse(m, what + "not a member");
        return {true, nullptr};
    }
    auto step = side->block(number);
    // Comes before the refusal check, because block() may return an abandoned transfer together
    // with a refusal.
    if (step.abandoned) // the previous upload never said "FileSent "
        out.fail(std::move(step.abandoned), TransferFailure::superseded,
                 "a new upload began before the last ended");
    if (!step.refusal.empty()) {
        refuse(m, what + std::string(step.refusal));
        return {true, nullptr};
    }
    return {false, std::move(step.transfer)};
}

bool UploadSide::takeSent(UploadSide* side, std::string* draining, const Member& m,
                          std::string_view id, std::shared_ptr<Transfer>& ended) {
    const auto what = "FileSent for channel=" + printable(id) + ": ";
    if (!side) {
        if (draining && !draining->empty() && *draining == id) {
            // The end of the leftover upload clears the marker, so further messages for that
            // channel are refused as from a non-member.
            draining->clear();
            return true;
        }
        return refuse(m, what + "not a member");
    }
    auto step = side->sent();
    if (!step.refusal.empty())
        return refuse(m, what + std::string(step.refusal));
    ended = std::move(step.ended);
    return true;
}

Channels::Resume UploadSide::takeResume(UploadSide* side, const std::string& channelId,
                                        const std::weak_ptr<Member>& uploader,
                                        std::string_view name, std::uint64_t from,
                                        std::size_t bufferLimit, Outbox& out) {
    using Outcome = Channels::Resume::Outcome;
    Channels::Resume r;
    // No matching offer returns the default result, which callers can tell apart from a refusal
    // with its reason.
    if (!side || !side->offer || side->offer->name != name)
        return r;
    if (auto why = side->resumeRefusal(from); !why.empty()) {
        r.outcome = Outcome::refused;
        r.why = why;
        return r;
    }
    std::shared_ptr<Transfer> superseded;
    r.transfer = side->resume(channelId, uploader.lock(), bufferLimit, from, superseded);
    r.outcome = Outcome::resumed;
    out.fail(std::move(superseded), TransferFailure::superseded, "superseded by a new acceptance");
    out.send(uploader, resumeFromMessage(from));
    Metrics::bump(metrics().transfersResumed);
    log(events::resumed(channelId, from, side->offer->size));
    return r;
}

bool UploadSide::takeResumable(UploadSide* side, const Member& m, std::string_view id) {
    const auto what = "resumable for channel=" + printable(id) + ": ";
    if (!side)
        return refuse(m, what + "not a member of a complete channel");
    if (!side->offer)
        return refuse(m, what + "nothing offered");
    side->offer->resumable = true;
    return true;
}

bool UploadSide::takeResumeRefused(UploadSide* side, const Member& m, std::string_view id,
                                   Outbox& out) {
    const auto what = "resumeRefused for channel=" + printable(id) + ": ";
    if (!side)
        return refuse(m, what + "not a member");
    // Works only until the upload's first block, which takes the transfer out of pending.
    auto t = side->refuseResume();
    if (!t)
        return refuse(m, what + "no resumed transfer waiting for its upload");
    // This reason does not make a transfer resumable, so the next attempt has to be a fresh
    // acceptance from the start.
    out.fail(std::move(t), TransferFailure::resumeRefused, "the uploader cannot send from there");
    return true;
}

UploadSide::SentStep UploadSide::sent() {
    SentStep step;
    // While dropping, active is null, so the upload ends without a transfer to report.
    if (active || dropping) {
        step.ended = std::move(active);
    } else {
        // An upload without blocks: an empty file.
        if (uploads >= acceptances) {
            step.refusal = "nothing accepted";
            return step;
        }
        ++uploads;
        step.ended = std::move(pending);
        pending.reset();
    }
    active.reset();
    dropping = false;
    return step;
}

} // namespace relay
