#include "chaos_member.hpp"

#include "chaos_tally.hpp"

namespace benchsupport {

namespace {

using Clock = std::chrono::steady_clock;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

ChaosMember::ChaosMember(std::string name, const std::string& endpoint, ChaosTally& tally)
    : name_(std::move(name)), tally_(tally), peer_(std::make_unique<relaytest::Peer>(endpoint)) {}

bool ChaosMember::send(const std::string& message) {
    return !peer_->client().WriteMessage(message);
}

bool ChaosMember::remember(const std::string& message) {
    if (startsWith(message, "Joined "))
        joining_ = false;
    // The relay's word that a pending join is over (its creator's channel ended,
    // or the join was refused) may come before anyone waits for it: a peerLeft()
    // after its creator heard "Closed" takes it in through drain() first.
    if (message == "Closed" || message == "Timeout" || (joining_ && message == "NoChannel")) {
        joining_ = false;
        channelEnded_ = true;
        return true;
    }
    if (!channel_.empty() && message == "TransferFailed " + channel_) {
        transferFailed_ = true;
        return true;
    }
    return false;
}

Heard ChaosMember::await(std::initializer_list<std::string_view> answers,
                         std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Rounds up to whole seconds: 300 ms left becomes 1 s, none left becomes 0. A wait may
        // thus overrun its limit by nearly a second.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(
            std::max(Clock::duration::zero(), deadline - Clock::now()) +
            std::chrono::milliseconds(999));
        // Peer waits in whole seconds; the deadline is kept here.
        auto m = peer_->next(std::min(left, std::chrono::seconds(1)));
        if (!m) {
            // Checked only when no message came, so those already received are handed out before
            // the drop is reported.
            if (peer_->waitClosed(std::chrono::seconds(0)))
                return {Heard::What::dropped, {}};
            if (Clock::now() >= deadline)
                return {Heard::What::silent, {}};
            continue;
        }
        // Remembered before matching, so an awaited "Closed" both sets the flag and is returned.
        const bool ending = remember(*m);
        for (const auto prefix : answers)
            if (startsWith(*m, prefix))
                return {Heard::What::answer, *m};
        if (!ending)
            tally_.stray(name_, *m);
    }
}

void ChaosMember::drain(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    do {
        while (auto m = peer_->next(std::chrono::seconds(0)))
            if (!remember(*m))
                tally_.stray(name_, *m);
        // Tested after the queue is emptied, so the default limit of zero still makes one full
        // pass.
        if (Clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (true);
}

void ChaosMember::disconnect() {
    peer_->client().Close();
}

bool ChaosMember::gone() {
    return peer_->waitClosed(std::chrono::seconds(0));
}

} // namespace benchsupport
