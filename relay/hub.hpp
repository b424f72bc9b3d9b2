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
// rest of its upload is dropped as it arrives. The members' key messages pass
// between them through the channel's KeyExchange.
#pragma once

#include "relay/address_counts.hpp"
#include "relay/channels.hpp"
#include "relay/create_gate.hpp"
#include "relay/key_exchange.hpp"
#include "relay/node_transfers.hpp"
#include "relay/options.hpp"
#include "relay/transfer.hpp"
#include "relay/upload_side.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {

class Outbox;

// The channels of a relay that runs alone, in its own memory.
class Hub final : public Channels {
public:
    explicit Hub(const Limits& limits);
    ~Hub() override;
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    bool create(const MemberPtr& m, bool words) override;
    bool join(const MemberPtr& m, std::string_view id) override;
    bool pin(const MemberPtr& m, std::string_view id, std::string_view pin) override;
    bool close(const MemberPtr& m, std::string_view id) override;
    bool offer(const MemberPtr& m, std::string_view id, std::uint64_t size,
               std::string_view mediaType, std::string_view name) override;
    bool accept(const MemberPtr& m, std::string_view id) override;
    bool keyMessage(const MemberPtr& m, std::string_view id, KeyKind kind,
                    std::string_view value) override;
    BlockTarget block(const MemberPtr& m, std::string_view id, std::uint64_t number) override;
    bool sent(const MemberPtr& m, std::string_view id) override;
    bool resumable(const MemberPtr& m, std::string_view id) override;
    bool resumeRefused(const MemberPtr& m, std::string_view id) override;
    Resume resume(std::string_view key, std::string_view name, std::uint64_t from) override;
    void leave(const Member* m) override;
    void sweep(Clock::time_point now) override;
    void clear() override;
    std::size_t channelCount() const override;
    bool busy(const Member* m) const override;

private:
    // One member's half of a channel.
    struct Side : UploadSide {
        std::weak_ptr<Member> member;
        const Member* raw = nullptr;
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
        KeyExchange keys;
    };
    struct Record {
        std::shared_ptr<Channel> channel;     // member of
        std::shared_ptr<Channel> pendingJoin; // asked to join
        // After its channel ended mid-upload, the rest of that upload is dropped
        // quietly instead of being refused.
        std::string drainingId;
    };

    Record& record(const MemberPtr& m);
    Channel* memberChannel(const Member* m, std::string_view id, int& side);
    void removeChannel(const std::shared_ptr<Channel>& ch, Outbox& out);
    void leaveChannel(const Member* m, std::string_view reason, Outbox& out);
    void dropPendingJoin(const Member* m);

    Limits limits_;
    CreateGate createGate_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Channel>> channels_;
    std::unordered_map<const Member*, Record> members_;
    AddressCounts channelsByKey_;
    // The channel of each open offer, by its download key, for ranged downloads.
    std::unordered_map<std::string, std::string> offerChannels_;
};

} // namespace relay
