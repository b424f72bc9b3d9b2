/*
 * Matches download requests with accepted offers through maps that one mutex guards. A download
 * that comes too early is entered by `awaitAcceptance()` under its key and its address;
 * `accepted()` or `offerClosed()` then queues its wake in the `Outbox`, and the session can ask
 * `claim()` again. When a channel ends, `channelEnded()` either fails the transfer or keeps it in
 * `delivering_` until `sweep()` finds it finished or stalled.
 */
#include "relay/node_transfers.hpp"

#include "relay/outbox.hpp"

#include <algorithm>

namespace relay {

namespace {

// The live waits of a list, the others dropped.
std::size_t live(std::vector<std::weak_ptr<AcceptanceWait>>& waits) {
    std::erase_if(waits, [](const std::weak_ptr<AcceptanceWait>& w) { return w.expired(); });
    return waits.size();
}

} // namespace

void NodeTransfers::offerOpened(const std::string& key, const std::string& name) {
    std::lock_guard lock(mutex_);
    openOffers_[key] = name;
}

void NodeTransfers::offerClosed(const std::string& key, Outbox& out) {
    std::lock_guard lock(mutex_);
    // An unknown or already closed key wakes nobody. An accepted transfer stays in `downloads_`
    // and can still be claimed.
    if (openOffers_.erase(key))
        wakeWaiting(key, out);
}

void NodeTransfers::accepted(const std::string& key, const std::shared_ptr<Transfer>& t,
                             Outbox& out) {
    std::lock_guard lock(mutex_);
    downloads_[key] = t;
    wakeWaiting(key, out);
}

void NodeTransfers::channelEnded(const std::shared_ptr<Transfer>& t, Outbox& out) {
    std::lock_guard lock(mutex_);
    if (!t || t->finished())
        return;
    // A download that took every byte may have them all already: its receiver can
    // close the channel the moment they arrived, before the relay saw its last write
    // end and before the uploader's "FileSent " came. The uploader must not hear that
    // the transfer failed then.
    if (!t->uploadComplete() && !t->everyByteHandedOut()) {
        out.fail(t, TransferFailure::channelClosed, "channel closed");
        return;
    }
    // This list owns the transfer, whereas `downloads_` only refers to it weakly; the search keeps
    // a repeated call from entering it twice.
    if (std::find(delivering_.begin(), delivering_.end(), t) == delivering_.end())
        delivering_.push_back(t);
}

std::shared_ptr<Transfer> NodeTransfers::claim(std::string_view key, std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(std::string(key));
    if (it == downloads_.end())
        return nullptr;
    auto t = it->second.lock();
    // Nothing is marked here: another request gets the same transfer until its state moves on from
    // `accepted`.
    if (!t || t->state() != Transfer::State::accepted || t->info().name != name)
        return nullptr;
    return t;
}

bool NodeTransfers::isOpen(std::string_view key, std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = openOffers_.find(std::string(key));
    return it != openOffers_.end() && it->second == name;
}

bool NodeTransfers::awaitAcceptance(std::string_view key, std::string_view name,
                                    const std::shared_ptr<AcceptanceWait>& wait) {
    std::lock_guard lock(mutex_);
    const std::string k(key);
    if (downloads_.count(k))
        return false; // accepted before: the claim's answer stands
    auto offer = openOffers_.find(k);
    if (offer == openOffers_.end() || offer->second != name)
        return false;
    auto& mine = waitsByAddress_[wait->addressKey];
    // Expired waits are dropped before counting, so sessions that gave up do not use up the limit;
    // with 16 live ones the next is refused.
    if (live(mine) >= kWaitsPerAddress)
        return false;
    mine.push_back(wait);
    waitsByKey_[k].push_back(wait);
    return true;
}

void NodeTransfers::wakeWaiting(const std::string& key, Outbox& out) {
    auto it = waitsByKey_.find(key);
    if (it == waitsByKey_.end())
        return;
    for (auto& weak : it->second) {
        // The queued call holds the wait itself, so it lives until `wake` has run even if its
        // session lets go first.
        if (auto wait = weak.lock())
            out.then([wait] { wait->wake(); });
    }
    // Only the list for this key goes; a woken wait still counts for its address until its session
    // releases it.
    waitsByKey_.erase(it);
}

void NodeTransfers::sweep(Clock::time_point now, Clock::duration limit, Outbox& out) {
    std::lock_guard lock(mutex_);
    // Only transfers whose channel has ended are tested for stalling here; the others are merely
    // forgotten below once finished or gone.
    std::erase_if(delivering_, [&](const std::shared_ptr<Transfer>& t) {
        if (t->finished())
            return true;
        if (!t->stalled(now, limit))
            return false;
        out.fail(t, TransferFailure::stalled, "no progress within the time limit");
        return true;
    });
    std::erase_if(downloads_, [](const auto& entry) {
        auto t = entry.second.lock();
        return !t || t->finished();
    });
    // Waits whose sessions have given up.
    for (auto* waits : {&waitsByKey_, &waitsByAddress_}) {
        // Removing emptied lists keeps both maps from growing with every key and address ever
        // asked about.
        for (auto it = waits->begin(); it != waits->end();)
            it = live(it->second) == 0 ? waits->erase(it) : std::next(it);
    }
}

void NodeTransfers::clear() {
    std::lock_guard lock(mutex_);
    openOffers_.clear();
    downloads_.clear();
    delivering_.clear();
    waitsByKey_.clear();
    waitsByAddress_.clear();
}

} // namespace relay
