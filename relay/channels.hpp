// What the WebSocket and download sessions ask of the relay's channels. One
// relay keeps them in its own memory (Hub); the nodes of a cluster share them
// through Redis (cluster::ClusterHub). The sessions cannot tell which.
#pragma once

#include "relay/key_exchange.hpp"
#include "relay/node_transfers.hpp"
#include "relay/transfer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace relay {

// A WebSocket client as the channels see it.
class Member {
public:
    virtual ~Member() = default;
    // Queues one text message; any thread.
    virtual void deliver(std::string message) = 0;
    // A message of this member's that was refused after its call returned (in a
    // cluster, where another node decides); counts like a refusal. Any thread.
    virtual void refusedLater() {}
    // The IP address shown to a creator in "AskJoin".
    virtual const std::string& address() const = 0;
    // "ip:port", for log lines.
    virtual const std::string& logName() const = 0;
    // Where the member's connection is served; empty when nowhere in particular.
    virtual boost::asio::any_io_executor executor() const { return {}; }
    // Stops reading the member's messages until releaseReading(): while the answers
    // to its earlier ones are on their way, the next wait in its own connection, not
    // in the relay. Any thread; the one hold a hub has on the member.
    virtual void holdReading() {}
    virtual void releaseReading() {}
};
using MemberPtr = std::shared_ptr<Member>;

class Channels {
public:
    virtual ~Channels() = default;

    // Each returns false when the message was refused (and logged); a join of
    // an unknown channel counts as refused too, though it is answered. Where the
    // answer is decided elsewhere, true, and a refusal comes through
    // Member::refusedLater.
    virtual bool create(const MemberPtr& m, bool words) = 0;
    virtual bool join(const MemberPtr& m, std::string_view id) = 0;
    virtual bool pin(const MemberPtr& m, std::string_view id, std::string_view pin) = 0;
    virtual bool close(const MemberPtr& m, std::string_view id) = 0;
    virtual bool offer(const MemberPtr& m, std::string_view id, std::uint64_t size,
                       std::string_view mediaType, std::string_view name) = 0;
    virtual bool accept(const MemberPtr& m, std::string_view id) = 0;
    // A key message of extension e2e/1 (`value` already checked as 43 base64url
    // characters): only a member of its own complete channel sends it, one of each
    // kind, the key after the commitment. The value is held until the other member
    // sends the same kind; then each gets the other's and both are forgotten, as
    // they are when the channel ends. Logs never hold the value.
    virtual bool keyMessage(const MemberPtr& m, std::string_view id, KeyKind kind,
                            std::string_view value) = 0;

    // "resumable <id>" (extension resume/1): its uploader marks the member's current
    // offer in its own complete channel as one it can send again from an offset;
    // refused when there is none. A later offer starts unmarked.
    virtual bool resumable(const MemberPtr& m, std::string_view id) = 0;
    // "resumeRefused <id>": the uploader cannot send from where its resumed transfer,
    // still waiting for its first block, asked; that transfer fails (resume_refused).
    // Refused when there is no such transfer.
    virtual bool resumeRefused(const MemberPtr& m, std::string_view id) = 0;

    // A download asking for the rest of an offer from byte `from` (a Range request).
    // Where the offer is open on this process and may resume, a new transfer of it
    // from there, and its uploader is told "ResumeFrom <from>".
    struct Resume {
        enum class Outcome { resumed, notFound, refused } outcome = Outcome::notFound;
        std::shared_ptr<Transfer> transfer; // resumed
        std::string why;                    // refused, for the log
    };
    virtual Resume resume(std::string_view key, std::string_view name, std::uint64_t from) = 0;

    // Where block `number` of the member's upload goes. `refused` when the member
    // may not upload to that channel; otherwise `transfer` may still be empty
    // when the blocks belong to an upload that is being dropped.
    struct BlockTarget {
        bool refused = false;
        std::shared_ptr<Transfer> transfer;
    };
    virtual BlockTarget block(const MemberPtr& m, std::string_view id, std::uint64_t number) = 0;
    virtual bool sent(const MemberPtr& m, std::string_view id) = 0;

    // The connection has ended: its channel closes, a pending join is dropped.
    virtual void leave(const Member* m) = 0;

    // The transfers that this process's own connections feed, which downloads
    // claim: the hub keeps them up to date, a download asks them directly.
    NodeTransfers& transfers() { return transfers_; }

    // Ends what has waited too long: PIN requests, idle channels, stalled
    // transfers. Called periodically.
    virtual void sweep(Clock::time_point now) = 0;
    // Shutdown: fails every transfer and forgets every channel, sending nothing.
    virtual void clear() = 0;

    // Channels this relay holds (in a cluster: created through this node).
    virtual std::size_t channelCount() const = 0;
    // In a channel, asking to join one, or finishing an upload for one that ended.
    virtual bool busy(const Member* m) const = 0;

protected:
    NodeTransfers transfers_;
};

} // namespace relay
