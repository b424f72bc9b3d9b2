/*
 * Keeps the channel table and the member records in step while clients create, join, feed and
 * close channels. Most calls queue their messages in an Outbox, take the lock, and go from the
 * member's record to its channel, where a missing or different ID ends in a refusal. Joining takes
 * two steps: join() makes the caller the channel's one candidate and draws a PIN, then pin() turns
 * the candidate into side 1. Channels end through removeChannel(), which also undoes the address
 * count, the open offers and the members' links. The block and resume calls only find the right
 * side here and leave the decision to UploadSide.
 */
#include "relay/hub.hpp"

#include "relay/address_key.hpp"
#include "relay/channel_events.hpp"
#include "relay/hub_lock.hpp"
#include "relay/ids.hpp"
#include "relay/log.hpp"
#include "relay/messages.hpp"
#include "relay/outbox.hpp"
#include "relay/refusal.hpp"

#include <algorithm>
#include <vector>

namespace relay {

namespace {

// Longest file name an offer may carry; longer ones are refused, since no file
// system makes them and the download URL must stay within the request limits.
constexpr std::size_t kMaxNameBytes = 1024;

// The ID comes from the client, so it goes through printable() before it reaches a log line.
std::string channelText(std::string_view id) {
    return "channel=" + printable(id);
}

} // namespace

Hub::Hub(const Limits& limits) : limits_(limits), createGate_(limits.allowCreate) {}
Hub::~Hub() = default;

// Makes an empty record on first use. The reference survives later insertions into the map, so
// join() can keep it while it changes other state.
Hub::Record& Hub::record(const MemberPtr& m) {
    return members_[m.get()];
}

// Null means either no channel at all or a channel with another ID; `side` is then left as it was.
// The pointer is not owning: use it only under the lock and not after removeChannel().
Hub::Channel* Hub::memberChannel(const Member* m, std::string_view id, int& side) {
    auto it = members_.find(m);
    if (it == members_.end() || !it->second.channel || it->second.channel->id != id)
        return nullptr;
    Channel* ch = it->second.channel.get();
    side = ch->sides[0].raw == m ? 0 : 1;
    return ch;
}

// Withdraws a join request from both ends, the member's record and the channel's candidate fields.
// The channel's wrongPins stays, so asking again does not buy new attempts. Sends nothing, and
// clears `candidate`, so a caller that wants to tell the candidate must queue that first.
void Hub::dropPendingJoin(const Member* m) {
    auto it = members_.find(m);
    if (it == members_.end() || !it->second.pendingJoin)
        return;
    auto ch = std::move(it->second.pendingJoin);
    it->second.pendingJoin.reset();
    if (ch->candidateRaw == m) {
        ch->candidate.reset();
        ch->candidateRaw = nullptr;
        ch->pin.clear();
    }
}

// Forgets a channel: both members and a candidate are released, its transfers
// fail. Sends nothing: the caller tells each party what happened.
void Hub::removeChannel(const std::shared_ptr<Channel>& ch, Outbox& out) {
    // The count for the creator's address drops only if the channel was still in the table, so a
    // second removal cannot lower it twice. The caller needs its own shared_ptr, because this and
    // the resets below let go of the table's and the members' references.
    if (channels_.erase(ch->id))
        channelsByKey_.remove(ch->creatorKey);
    for (auto& side : ch->sides) {
        if (side.raw) {
            auto it = members_.find(side.raw);
            if (it != members_.end() && it->second.channel == ch) {
                it->second.channel.reset();
                // Must be read before channelEnded() below gets the side's transfers. The record
                // keeps the ID because the channel it named is gone when the remaining blocks
                // arrive.
                if (side.uploading())
                    it->second.drainingId = ch->id;
            }
        }
        if (side.offer) {
            transfers_.offerClosed(side.offer->key, out);
            offerChannels_.erase(side.offer->key);
        }
        side.forEachTransfer(
            [&](const std::shared_ptr<Transfer>& t) { transfers_.channelEnded(t, out); });
    }
    if (ch->candidateRaw) {
        auto it = members_.find(ch->candidateRaw);
        if (it != members_.end())
            it->second.pendingJoin.reset();
    }
}

// The member leaves its channel: the other member is told "Closed", a
// candidate "NoChannel".
void Hub::leaveChannel(const Member* m, std::string_view reason, Outbox& out) {
    auto it = members_.find(m);
    if (it == members_.end() || !it->second.channel)
        return;
    // A copy, not a reference into the record: removeChannel() resets the record's pointer, and
    // the log line afterwards still needs the ID.
    auto ch = it->second.channel;
    for (auto& side : ch->sides) {
        if (side.raw && side.raw != m)
            out.send(side.member, kClosed);
    }
    if (ch->candidateRaw)
        out.send(ch->candidate, kNoChannel);
    removeChannel(ch, out);
    logFrom(m->address(), events::channelClosed(ch->id, reason));
}

// Leaves the old channel before checking the limits, so a member's own channel does not count
// against its replacement: with maxChannels reached, the table falls to one below the limit and
// the create passes. It also means the old channel is gone even if the new one is refused.
bool Hub::create(const MemberPtr& m, bool words) {
    Outbox out;
    HubLock lock(mutex_);
    leaveChannel(m.get(), "its member created another", out);
    dropPendingJoin(m.get());
    if (!createGate_.admit(*m)) {
        out.send(m, kClosed);
        return false;
    }
    if (channels_.size() >= limits_.maxChannels) {
        out.send(m, kClosed);
        return refuse(*m, "create: channel limit reached", Refusal::channelLimit);
    }
    std::string key = addressKey(m->address());
    if (channelsByKey_.of(key) >= limits_.maxChannelsPerAddress) {
        out.send(m, kClosed);
        return refuse(*m, "create: channel limit for its address reached", Refusal::channelLimit);
    }
    std::string id;
    // Draws again while the ID is taken. Without this, emplace() below would keep the existing
    // channel and the new one would never be in the table.
    do {
        id = words ? randomWordsId() : randomUuid();
    } while (channels_.count(id));

    auto ch = std::make_shared<Channel>();
    ch->id = id;
    // Counted before the key is moved into the channel, which keeps it so that removeChannel() can
    // take back exactly this count.
    channelsByKey_.add(key);
    ch->creatorKey = std::move(key);
    ch->sides[0].member = m;
    ch->sides[0].raw = m.get();
    ch->lastActivity = Clock::now();
    channels_.emplace(id, ch);
    record(m).channel = ch;
    // leaveChannel() above may just have set this; membership of a new channel ends the draining
    // of the old one.
    record(m).drainingId.clear();
    out.send(m, createdMessage(id));
    logFrom(m->address(), events::channelCreated(id, m->logName(), words));
    return true;
}

bool Hub::join(const MemberPtr& m, std::string_view id) {
    Outbox out;
    HubLock lock(mutex_);
    // Looked up before the old channel is left. The iterator stays valid, since erasing from an
    // unordered_map invalidates only the erased entry, and the member's own channel has been
    // turned away by the check below.
    auto it = channels_.find(std::string(id));
    auto& rec = record(m);
    if (it != channels_.end() && rec.channel == it->second) {
        out.send(m, kNoChannel);
        return refuse(*m, "join of its own " + channelText(id));
    }
    // From here on the old channel and any earlier request are given up, even if the new ID turns
    // out to be unknown. Asking for the same channel again therefore drops the caller's own
    // request first and then starts a new one with a fresh PIN.
    leaveChannel(m.get(), "its member joined another", out);
    dropPendingJoin(m.get());
    if (it == channels_.end()) {
        // Counted as a refusal: a connection that keeps guessing IDs is dropped.
        out.send(m, kNoChannel);
        return refuse(*m, "joinID for unknown " + channelText(id));
    }
    auto ch = it->second;
    auto now = Clock::now();
    // One candidate at a time: a live request blocks others until its deadline. The client gets
    // the same answer as for an unknown ID, but the result is true, so this does not count as a
    // refusal.
    if (ch->joined || (ch->candidateRaw && now < ch->pinDeadline)) {
        out.send(m, kNoChannel);
        logFrom(m->address(), events::joinOfFull(id, m->logName()));
        return true;
    }
    if (ch->candidateRaw) { // an earlier request ran out; the sweep has not seen it yet
        // Queued before dropPendingJoin(), which clears `candidate`.
        out.send(ch->candidate, kTimeout);
        dropPendingJoin(ch->candidateRaw);
    }
    ch->candidate = m;
    ch->candidateRaw = m.get();
    ch->pin = randomPin();
    ch->pinDeadline = now + limits_.pinWait;
    ch->lastActivity = now;
    rec.pendingJoin = ch;
    out.send(m, kAskPin);
    // Only the creator's side receives the PIN; the candidate is merely asked for it.
    out.send(ch->sides[0].member, askJoinMessage(m->address(), ch->pin));
    logFrom(m->address(), events::joinRequested(id, m->logName()));
    return true;
}

bool Hub::pin(const MemberPtr& m, std::string_view id, std::string_view pin) {
    Outbox out;
    HubLock lock(mutex_);
    auto it = channels_.find(std::string(id));
    // An unknown channel and one where the caller is not the candidate are refused alike, and
    // neither uses up an attempt.
    if (it == channels_.end() || it->second->candidateRaw != m.get())
        return refuse(*m, "Pin for " + channelText(id) + ": no join pending");
    auto ch = it->second;
    ch->lastActivity = Clock::now();
    if (secretEquals(pin, ch->pin)) {
        ch->sides[1].member = m;
        ch->sides[1].raw = m.get();
        ch->joined = true;
        ch->candidate.reset();
        ch->candidateRaw = nullptr;
        ch->pin.clear();
        auto& rec = record(m);
        rec.pendingJoin.reset();
        rec.channel = ch;
        rec.drainingId.clear();
        out.send(ch->sides[0].member, joinedMessage(ch->id));
        out.send(m, joinedMessage(ch->id));
        logFrom(m->address(), events::joined(ch->id, m->logName()));
        return true;
    }
    // Counted per channel, not per candidate, and never reset. With pinAttempts at 3, two wrong
    // PINs from one candidate and one from the next bring it to 3 and close the channel.
    ++ch->wrongPins;
    Metrics::bump(metrics().pinFailures);
    logFrom(m->address(),
            events::wrongPin(ch->id, m->logName(), ch->wrongPins, limits_.pinAttempts));
    if (ch->wrongPins >= limits_.pinAttempts) {
        // Both parties are told here because removeChannel() sends nothing.
        out.send(m, kNoChannel);
        out.send(ch->sides[0].member, kClosed);
        removeChannel(ch, out);
        logFrom(m->address(), events::channelClosed(ch->id, "too many wrong PINs"));
    } else {
        out.send(m, kAskPin);
    }
    return true;
}

bool Hub::close(const MemberPtr& m, std::string_view id) {
    Outbox out;
    HubLock lock(mutex_);
    int side = 0;
    if (!memberChannel(m.get(), id, side))
        return refuse(*m, "closeId for " + channelText(id) + ": not a member");
    // The caller gets no message itself; leaveChannel() tells only the others.
    leaveChannel(m.get(), "closed by " + m->logName(), out);
    return true;
}

bool Hub::offer(const MemberPtr& m, std::string_view id, std::uint64_t size,
                std::string_view mediaType, std::string_view name) {
    Outbox out;
    HubLock lock(mutex_);
    int side = 0;
    Channel* ch = memberChannel(m.get(), id, side);
    if (!ch)
        return refuse(*m, "fileMetadata for " + channelText(id) + ": not a member");
    if (!ch->joined)
        return refuse(*m, "fileMetadata for " + channelText(id) + ": no peer yet");
    if (name.size() > kMaxNameBytes)
        return refuse(*m, "fileMetadata for " + channelText(id) + ": name too long");
    UploadSide::Offer o;
    o.key = randomKey(); // 128 random bits: no two alike
    o.name = cleanFileName(name);
    o.mediaType = cleanMediaType(mediaType);
    o.size = size;
    ch->lastActivity = Clock::now();
    // Goes to the other side, with the key for the download. It has to be built before `o` is
    // moved into the channel below.
    out.send(ch->sides[1 - side].member, metadataMessage(o.name, o.size, o.mediaType, o.key));
    logFrom(m->address(), events::offer(ch->id, m->logName(), size, o.mediaType));
    // Each side has one open offer at most. The replaced one is withdrawn from both tables, so its
    // key no longer leads to this channel.
    if (auto& old = ch->sides[side].offer) {
        transfers_.offerClosed(old->key, out);
        offerChannels_.erase(old->key);
    }
    transfers_.offerOpened(o.key, o.name);
    offerChannels_[o.key] = ch->id;
    ch->sides[side].offer = std::move(o);
    return true;
}

bool Hub::accept(const MemberPtr& m, std::string_view id) {
    Outbox out;
    HubLock lock(mutex_);
    int side = 0;
    Channel* ch = memberChannel(m.get(), id, side);
    if (!ch)
        return refuse(*m, "FileAccepted for " + channelText(id) + ": not a member");
    // The acceptance comes from the receiver, so the upload belongs to the other side.
    Side& up = ch->sides[1 - side];
    if (auto why = up.acceptanceRefusal(); !why.empty())
        return refuse(*m, "FileAccepted for " + channelText(id) + ": " + std::string(why));

    // A newer acceptance takes the next upload from an older one, of an earlier
    // offer, still waiting.
    std::shared_ptr<Transfer> superseded;
    auto t = up.accept(ch->id, up.member.lock(), limits_.transferBuffer, superseded);
    out.fail(std::move(superseded), TransferFailure::superseded, "superseded by a new acceptance");
    transfers_.accepted(up.offer->key, t, out);
    ch->lastActivity = Clock::now();
    out.send(up.member, kAccepted);
    logFrom(m->address(), events::accepted(ch->id, m->logName()));
    return true;
}

bool Hub::keyMessage(const MemberPtr& m, std::string_view id, KeyKind kind,
                     std::string_view value) {
    Outbox out;
    HubLock lock(mutex_);
    const std::string what = std::string(keyword(kind)) + " for " + channelText(id);
    int side = 0;
    Channel* ch = memberChannel(m.get(), id, side);
    if (!ch)
        return refuse(*m, what + ": not a member");
    if (!ch->joined)
        return refuse(*m, what + ": no peer yet");
    auto outcome = ch->keys.take(side, kind, value);
    if (!outcome.refusal.empty())
        return refuse(*m, what + ": " + std::string(outcome.refusal));
    ch->lastActivity = Clock::now();
    if (outcome.handOver) {
        // Entry s of the pair is for side s, so both members get their part from the same call.
        for (int s = 0; s < 2; ++s)
            out.send(ch->sides[s].member, handOverMessage(kind, (*outcome.handOver)[s]));
    }
    return true;
}

Hub::BlockTarget Hub::block(const MemberPtr& m, std::string_view id, std::uint64_t number) {
    Outbox out;
    HubLock lock(mutex_);
    int side = 0;
    Channel* ch = memberChannel(m.get(), id, side);
    if (ch)
        ch->lastActivity = Clock::now();
    // Without a channel, the record's drainingId is what still lets takeBlock() recognise the rest
    // of an upload whose channel has ended.
    auto it = members_.find(m.get());
    return UploadSide::takeBlock(ch ? &ch->sides[side] : nullptr,
                                 it == members_.end() ? nullptr : &it->second.drainingId, *m, id,
                                 number, out);
}

bool Hub::sent(const MemberPtr& m, std::string_view id) {
    // Declared outside the inner block so that the transfer is only picked under the lock and
    // uploadEnded() runs after its release.
    std::shared_ptr<Transfer> ended;
    {
        HubLock lock(mutex_);
        int side = 0;
        Channel* ch = memberChannel(m.get(), id, side);
        if (ch)
            ch->lastActivity = Clock::now();
        auto it = members_.find(m.get());
        if (!UploadSide::takeSent(ch ? &ch->sides[side] : nullptr,
                                  it == members_.end() ? nullptr : &it->second.drainingId, *m, id,
                                  ended))
            return false;
    }
    if (ended)
        ended->uploadEnded();
    return true;
}

bool Hub::resumable(const MemberPtr& m, std::string_view id) {
    HubLock lock(mutex_);
    int side = 0;
    Channel* ch = memberChannel(m.get(), id, side);
    if (ch && ch->joined)
        ch->lastActivity = Clock::now();
    // A channel still without its second member is passed on as null, as if there were none.
    return UploadSide::takeResumable(ch && ch->joined ? &ch->sides[side] : nullptr, *m, id);
}

bool Hub::resumeRefused(const MemberPtr& m, std::string_view id) {
    Outbox out;
    HubLock lock(mutex_);
    int side = 0;
    Channel* ch = memberChannel(m.get(), id, side);
    if (ch)
        ch->lastActivity = Clock::now();
    return UploadSide::takeResumeRefused(ch ? &ch->sides[side] : nullptr, *m, id, out);
}

Channels::Resume Hub::resume(std::string_view key, std::string_view name, std::uint64_t from) {
    Outbox out;
    HubLock lock(mutex_);
    // Two steps, from key to channel ID and from there to the channel; if either is missing, the
    // result is an empty Resume.
    auto at = offerChannels_.find(std::string(key));
    auto it = at == offerChannels_.end() ? channels_.end() : channels_.find(at->second);
    if (it == channels_.end())
        return {};
    Channel& ch = *it->second;
    Side* up = nullptr;
    for (auto& side : ch.sides) {
        if (side.offer && side.offer->key == key)
            up = &side;
    }
    auto r = UploadSide::takeResume(up, ch.id, up ? up->member : std::weak_ptr<Member>{}, name,
                                    from, limits_.transferBuffer, out);
    // Only a request that yields a transfer counts as activity, so failed ones do not keep an idle
    // channel alive.
    if (r.transfer)
        ch.lastActivity = Clock::now();
    return r;
}

// Does nothing for an unknown member, so a repeated call is harmless. The record is erased last
// because both helpers find the channel through it; afterwards no channel holds this raw pointer,
// which a later member could reuse as its address.
void Hub::leave(const Member* m) {
    Outbox out;
    HubLock lock(mutex_);
    auto it = members_.find(m);
    if (it == members_.end())
        return;
    leaveChannel(m, "a member disconnected", out);
    dropPendingJoin(m);
    members_.erase(m);
}

void Hub::sweep(Clock::time_point now) {
    Outbox out;
    HubLock lock(mutex_);
    // Collected first and removed after the loop, because removeChannel() erases from the table
    // being walked.
    std::vector<std::shared_ptr<Channel>> idle;
    for (auto& [id, ch] : channels_) {
        if (ch->candidateRaw && now >= ch->pinDeadline) {
            out.send(ch->candidate, kTimeout);
            log(events::joinTimedOut(id));
            dropPendingJoin(ch->candidateRaw);
        }
        // Passed through both sides in turn, so the idle check below uses the time they hand back,
        // not just the channel's own. A channel idle for exactly the limit is kept.
        auto last = ch->lastActivity;
        for (auto& side : ch->sides) {
            // Failed after the lock is released: a failure tells the uploader.
            last = side.sweep(
                now, limits_.transferWait, last, [&](const std::shared_ptr<Transfer>& t) {
                    out.fail(t, TransferFailure::stalled, "no progress within the time limit");
                });
        }
        if (now - last > limits_.idle)
            idle.push_back(ch);
    }
    for (auto& ch : idle) {
        for (auto& side : ch->sides) {
            if (side.raw)
                out.send(side.member, kTimeout);
        }
        if (ch->candidateRaw)
            out.send(ch->candidate, kTimeout);
        removeChannel(ch, out);
        log(events::channelTimedOut(ch->id));
    }
    transfers_.sweep(now, limits_.transferWait, out);
}

void Hub::clear() {
    Outbox out;
    HubLock lock(mutex_);
    // A copy for the same reason as in sweep(). The members are not told about the closing, and
    // their records go only after removeChannel() has used them.
    std::vector<std::shared_ptr<Channel>> all;
    for (auto& [id, ch] : channels_)
        all.push_back(ch);
    for (auto& ch : all)
        removeChannel(ch, out);
    members_.clear();
    transfers_.clear(); // their downloads end with the relay
}

bool Hub::busy(const Member* m) const {
    HubLock lock(mutex_);
    auto it = members_.find(m);
    // A device that asked to join is busy too: its user is reading the PIN off the
    // other screen.
    return it != members_.end() &&
           (it->second.channel || it->second.pendingJoin || !it->second.drainingId.empty());
}

std::size_t Hub::channelCount() const {
    HubLock lock(mutex_);
    return channels_.size();
}

} // namespace relay
