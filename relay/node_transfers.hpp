// What one relay process keeps of the transfers that its own connections feed,
// whichever hub keeps the channels: the offers open here, the transfers their
// downloads may claim, the whole uploads still on their way after their channel
// ended, and the downloads that asked before the acceptance that lets them claim.
// Its hub changes it under the hub's lock and downloads ask it directly; it has a
// lock of its own, taken after a hub's, and what it wakes or fails goes out through
// the hub's Outbox once both are released.
#pragma once

#include "relay/transfer.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {

class Outbox;

// A download request waiting for its offer's acceptance. Its session holds it; the
// waiting ends when the session lets go of it or `wake` has been called (from any
// thread, outside the hub's lock), after which the session asks again.
struct AcceptanceWait {
    std::function<void()> wake;
    std::string addressKey; // whose waits are counted
};

class NodeTransfers {
public:
    // Waiting downloads one address may have at once; more are answered at once.
    static constexpr std::size_t kWaitsPerAddress = 16;

    // An offer of a connection here; a download may wait for its acceptance.
    void offerOpened(const std::string& key, const std::string& name);
    // The offer is no longer open (replaced, or its channel ended); its waiting
    // downloads are woken to hear so.
    void offerClosed(const std::string& key, Outbox& out);
    // The offer was accepted: its download may claim `t` from now on.
    void accepted(const std::string& key, const std::shared_ptr<Transfer>& t, Outbox& out);
    // The transfer's channel has ended: a whole upload, or one whose download has taken
    // every byte, stays until its download has written it; anything less fails.
    void channelEnded(const std::shared_ptr<Transfer>& t, Outbox& out);

    // The transfer for a download request, bound to nobody yet; empty when the key
    // is not that of an accepted offer or the name does not match.
    std::shared_ptr<Transfer> claim(std::string_view key, std::string_view name) const;
    // Whether `key` is that of an offer open here named `name`.
    bool isOpen(std::string_view key, std::string_view name) const;
    // Whether the request waits: only for an open offer with that name that has not
    // been accepted yet, and while its address has fewer than kWaitsPerAddress.
    bool awaitAcceptance(std::string_view key, std::string_view name,
                         const std::shared_ptr<AcceptanceWait>& wait);

    // Fails what made no progress for `limit`, forgets what has ended.
    void sweep(Clock::time_point now, Clock::duration limit, Outbox& out);
    // Shutdown: forgets everything; the transfers end with the relay.
    void clear();

private:
    void wakeWaiting(const std::string& key, Outbox& out);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::string> openOffers_; // key → name
    std::unordered_map<std::string, std::weak_ptr<Transfer>> downloads_;
    // Whole uploads whose channel has ended, still on their way to the download.
    std::vector<std::shared_ptr<Transfer>> delivering_;
    std::unordered_map<std::string, std::vector<std::weak_ptr<AcceptanceWait>>> waitsByKey_;
    std::unordered_map<std::string, std::vector<std::weak_ptr<AcceptanceWait>>> waitsByAddress_;
};

} // namespace relay
