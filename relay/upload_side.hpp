// One member's half of a channel: its offer and the uploads it has been allowed.
// Each "Accepted" permits exactly one upload (blocks from 0, then "FileSent "),
// and the newest acceptance gets the next upload. A resumed download ("ResumeFrom
// N") is an acceptance like the others whose upload starts at byte N. Not thread safe: the owner
// guards it, and fails the transfers handed back after letting its lock go.
#pragma once

#include "relay/channels.hpp"
#include "relay/transfer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

class Outbox;

struct UploadSide {
    struct Offer {
        std::string key;
        std::string name;      // cleaned
        std::string mediaType; // cleaned
        std::uint64_t size = 0;
        std::shared_ptr<Transfer> last; // its latest acceptance
        bool resumable = false;         // its uploader can send it again from an offset
    };
    std::optional<Offer> offer;
    std::shared_ptr<Transfer> pending; // accepted, its upload not begun
    std::shared_ptr<Transfer> active;  // fed by the upload in progress
    bool dropping = false;             // an upload in progress feeds nothing
    unsigned acceptances = 0;          // uploads permitted so far
    unsigned uploads = 0;              // uploads begun so far

    // Why an acceptance of the offer is refused now, or empty. One acceptance per
    // offer: another is honoured only after the last one failed (the receiver's
    // retry), never while it runs or once it delivered.
    std::string_view acceptanceRefusal() const;
    // Accepts the offer: the transfer its next upload feeds. An older acceptance
    // still waiting for its upload comes back in `superseded`, to be failed. A
    // failure of the new transfer tells the uploader "TransferFailed <id>".
    std::shared_ptr<Transfer> accept(const std::string& channelId, const MemberPtr& uploader,
                                     std::size_t bufferLimit,
                                     std::shared_ptr<Transfer>& superseded);

    // Why a download of the offer may not resume from byte `from` now, or empty: the
    // offer must be resumable, its latest acceptance failed because of its download,
    // and `from` inside the offer and within what reached that download.
    std::string_view resumeRefusal(std::uint64_t from) const;
    // A new transfer of the offer from byte `from`, accepted as accept() does.
    std::shared_ptr<Transfer> resume(const std::string& channelId, const MemberPtr& uploader,
                                     std::size_t bufferLimit, std::uint64_t from,
                                     std::shared_ptr<Transfer>& superseded);
    // "resumeRefused ": the resumed transfer still waiting for its upload, which the
    // uploader will not send; empty (refused) when there is none. It no longer
    // counts as a permitted upload.
    std::shared_ptr<Transfer> refuseResume();

    struct BlockStep {
        std::string_view refusal;            // non-empty: refused
        std::shared_ptr<Transfer> transfer;  // empty: the blocks are dropped
        std::shared_ptr<Transfer> abandoned; // an upload that never said "FileSent "
    };
    BlockStep block(std::uint64_t number);

    struct SentStep {
        std::string_view refusal;
        std::shared_ptr<Transfer> ended; // its upload has ended; may be empty
    };
    SentStep sent();

    // Whether an upload is accepted, running or being dropped.
    bool uploading() const { return pending || active || dropping; }

    // Every transfer the side holds, for when its channel ends.
    template <typename F> void forEachTransfer(F&& f) const {
        f(pending);
        f(active);
        if (offer)
            f(offer->last);
    }

    // What both kinds of hub do with a member's "FileBlock " and "FileSent " for channel
    // `id`: `side` is its half of that channel, or null when it is not a member of it;
    // `draining` (null for a connection the hub does not know) names the channel whose
    // upload's rest it drops quietly, after its channel ended mid-upload, until its
    // "FileSent ". A refusal is logged.
    static Channels::BlockTarget takeBlock(UploadSide* side, const std::string* draining,
                                           const Member& m, std::string_view id,
                                           std::uint64_t number, Outbox& out);
    // False when refused; `ended` the transfer whose upload has ended, to be told so
    // outside the hub's lock.
    static bool takeSent(UploadSide* side, std::string* draining, const Member& m,
                         std::string_view id, std::shared_ptr<Transfer>& ended);

    // What both kinds of hub do with a ranged download of `side`'s offer (null when no
    // open offer has its key) named `name`: a resumed transfer, its uploader told
    // "ResumeFrom <from>" through `out`, or why not.
    static Channels::Resume takeResume(UploadSide* side, const std::string& channelId,
                                       const std::weak_ptr<Member>& uploader, std::string_view name,
                                       std::uint64_t from, std::size_t bufferLimit, Outbox& out);
    // "resumable " and "resumeRefused " of a member for channel `id`, `side` its half of
    // that complete channel or null; false when refused (logged).
    static bool takeResumable(UploadSide* side, const Member& m, std::string_view id);
    static bool takeResumeRefused(UploadSide* side, const Member& m, std::string_view id,
                                  Outbox& out);

    // Passes each running transfer that made no progress for `limit` to `fail`;
    // the latest progress of the running ones, or `last` when later.
    template <typename F>
    Clock::time_point sweep(Clock::time_point now, Clock::duration limit, Clock::time_point last,
                            F&& fail) const {
        forEachTransfer([&](const std::shared_ptr<Transfer>& t) {
            if (t && !t->finished()) {
                if (t->stalled(now, limit))
                    fail(t);
                last = std::max(last, t->lastProgress());
            }
        });
        return last;
    }
};

} // namespace relay
