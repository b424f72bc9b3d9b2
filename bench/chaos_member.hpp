// One scripted client of the chaos run: a real app::Client (relaytest::Peer)
// that waits for answers with a limit, tells an answer from a dropped
// connection and from silence, and remembers the channel's ending messages
// ("Closed", "Timeout", "TransferFailed <id>") whenever they come.
#pragma once

#include "support/peer.hpp"

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace benchsupport {

class ChaosTally;

struct Heard {
    enum class What { answer, dropped, silent } what = What::silent;
    std::string message;
    bool answer() const { return what == What::answer; }
    bool is(std::string_view prefix) const {
        return answer() && message.compare(0, prefix.size(), prefix) == 0;
    }
};

class ChaosMember {
public:
    // `name` says who it is in the journal ("creator@n2"). Throws
    // std::runtime_error when it cannot connect.
    ChaosMember(std::string name, const std::string& endpoint, ChaosTally& tally);
    const std::string& name() const { return name_; }

    // False when the write failed.
    bool send(const std::string& message);
    // The next message that starts with one of `answers`; any other is a stray,
    // but for the channel's ending messages, which are remembered.
    Heard await(std::initializer_list<std::string_view> answers, std::chrono::milliseconds limit);
    // Takes in what has come so far, waiting up to `limit` for more.
    void drain(std::chrono::milliseconds limit = {});
    // Ends the connection on purpose.
    void disconnect();
    // Whether the connection ended, on purpose or not.
    bool gone();

    // Whether the channel ended for it ("Closed", "Timeout", "NoChannel" while it
    // was joining), and whether it was told that a transfer of `channel` failed.
    bool channelEnded() const { return channelEnded_; }
    bool toldTransferFailed() const { return transferFailed_; }
    void setChannel(std::string id) { channel_ = std::move(id); }
    // It is about to ask to join: until it hears "Joined", "NoChannel" ends its
    // join, whenever it comes (an answer awaited, or taken in by drain()).
    void startJoining() { joining_ = true; }

    app::Client& client() { return peer_->client(); }

private:
    // Remembers an ending message; whether it was one.
    bool remember(const std::string& message);

    std::string name_;
    ChaosTally& tally_;
    std::unique_ptr<relaytest::Peer> peer_;
    std::string channel_;
    bool joining_ = false;
    bool channelEnded_ = false;
    bool transferFailed_ = false;
};

} // namespace benchsupport
