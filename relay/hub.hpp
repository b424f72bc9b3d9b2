// The relay's channels and everything done to them: creating, joining with a
// PIN, closing, offers, acceptances, and which transfer an upload feeds. The
// WebSocket sessions call in from their strands; one mutex guards the state,
// and messages to members are delivered after it is released.
//
// Rules: a connection is a member of at most one channel and asks to join at
// most one; only the two members act on a channel, and every other message
// naming it is refused and logged. An offer is accepted once; another
// acceptance of it is honoured only after the last transfer failed (the
// receiver's retry). Each "Accepted" permits the uploader exactly one upload
// (blocks from 0, then "FileSent "); the newest acceptance gets the next upload.
// When a transfer fails, its uploader is told ("TransferFailed <id>") and the
// rest of its upload is dropped as it arrives.
#pragma once

#include "relay/options.hpp"
#include "relay/transfer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {

// A WebSocket client as the hub sees it.
class Member {
public:
    virtual ~Member() = default;
    // Queues one text message; any thread.
    virtual void deliver(std::string message) = 0;
    // The IP address shown to a creator in "AskJoin".
    virtual const std::string& address() const = 0;
    // "ip:port", for log lines.
    virtual const std::string& logName() const = 0;
    // Where the member's connection is served; empty when nowhere in particular.
    virtual boost::asio::any_io_executor executor() const { return {}; }
};
using MemberPtr = std::shared_ptr<Member>;

class Hub {
public:
    explicit Hub(const Limits& limits);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Each returns false when the message was refused (and logged); a join of
    // an unknown channel counts as refused too, though it is answered.
    bool create(const MemberPtr& m, bool words);
    bool join(const MemberPtr& m, std::string_view id);
    bool pin(const MemberPtr& m, std::string_view id, std::string_view pin);
    bool close(const MemberPtr& m, std::string_view id);
    bool offer(const MemberPtr& m, std::string_view id, std::uint64_t size,
               std::string_view mediaType, std::string_view name);
    bool accept(const MemberPtr& m, std::string_view id);

    // Where block `number` of the member's upload goes. `refused` when the member
    // may not upload to that channel; otherwise `transfer` may still be empty
    // when the blocks belong to an upload that is being dropped.
    struct BlockTarget {
        bool refused = false;
        std::shared_ptr<Transfer> transfer;
    };
    BlockTarget block(const MemberPtr& m, std::string_view id, std::uint64_t number);
    bool sent(const MemberPtr& m, std::string_view id);

    // The connection has ended: its channel closes, a pending join is dropped.
    void leave(const Member* m);

    // The transfer for a download request, bound to nobody yet; empty when the
    // key is not the live key of an accepted offer or the name does not match.
    std::shared_ptr<Transfer> claimDownload(std::string_view key, std::string_view name);

    // Whether the key and name are those of an open offer that has never been
    // accepted. The downloader sends "FileAccepted " on its WebSocket and then
    // asks for the file on another connection, which a busy relay may serve first.
    bool offerAwaitsAcceptance(std::string_view key, std::string_view name);

    // Ends what has waited too long: PIN requests, idle channels, stalled
    // transfers. Called periodically.
    void sweep(Clock::time_point now);

    // Shutdown: fails every transfer and forgets every channel, sending nothing.
    void clear();

    std::size_t channelCount() const;
    // In a channel, asking to join one, or finishing an upload for one that ended.
    bool busy(const Member* m) const;

private:
    struct Offer {
        std::string key;
        std::string name;      // cleaned
        std::string mediaType; // cleaned
        std::uint64_t size = 0;
        std::shared_ptr<Transfer> last; // its latest acceptance
    };
    // One member's half of a channel: its offer and its uploads.
    struct Side {
        std::weak_ptr<Member> member;
        const Member* raw = nullptr;
        std::optional<Offer> offer;
        std::shared_ptr<Transfer> pending; // accepted, its upload not begun
        std::shared_ptr<Transfer> active;  // fed by the upload in progress
        bool dropping = false;             // an upload in progress feeds nothing
        unsigned acceptances = 0;          // uploads permitted so far
        unsigned uploads = 0;              // uploads begun so far
    };
    struct Channel {
        std::string id;
        std::string creatorKey; // counted against its address

        Side sides[2]; // creator, joiner
        bool joined = false;
        std::weak_ptr<Member> candidate; // asked for the PIN
        const Member* candidateRaw = nullptr;
        std::string pin;
        Clock::time_point pinDeadline;
        unsigned wrongPins = 0;
        Clock::time_point lastActivity;
    };
    struct Record {
        std::shared_ptr<Channel> channel;     // member of
        std::shared_ptr<Channel> pendingJoin; // asked to join
        // After its channel ended mid-upload, the rest of that upload is dropped
        // quietly instead of being refused.
        std::string drainingId;
    };
    class Outbox;

    Record& record(const MemberPtr& m);
    Channel* memberChannel(const Member* m, std::string_view id, int& side);
    void removeChannel(const std::shared_ptr<Channel>& ch, Outbox& out);
    void endWithChannel(const std::shared_ptr<Transfer>& t, Outbox& out);
    void leaveChannel(const Member* m, std::string_view reason, Outbox& out);
    void dropPendingJoin(const Member* m);
    bool refuse(const Member& m, std::string_view what);

    Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Channel>> channels_;
    std::unordered_map<const Member*, Record> members_;
    std::unordered_map<std::string, std::weak_ptr<Transfer>> downloads_;
    // Whole uploads whose channel has ended, still on their way to the download.
    std::vector<std::shared_ptr<Transfer>> delivering_;
    std::unordered_map<std::string, std::size_t> channelsByKey_;
};

} // namespace relay
