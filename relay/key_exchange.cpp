/*
 * Pairs up the two sides' values of each kind: the first to arrive is held, and the second
 * releases both, swapped.
 */
#include "relay/key_exchange.hpp"

#include "relay/messages.hpp"

namespace relay {

std::string_view keyword(KeyKind kind) {
    return kind == KeyKind::commit ? "e2eCommit" : "e2eKey";
}

std::string handOverMessage(KeyKind kind, std::string_view value) {
    return kind == KeyKind::commit ? e2eCommitMessage(value) : e2eKeyMessage(value);
}

KeyExchange::Outcome KeyExchange::take(int side, KeyKind kind, std::string_view value) {
    auto& slots = slots_[kind == KeyKind::commit ? 0 : 1];
    Slot& mine = slots[side];
    Slot& theirs = slots[1 - side];
    if (mine.sent)
        return {"a second one", std::nullopt};
    // The other member checks a key against the commitment it was handed first.
    if (kind == KeyKind::key && !slots_[0][side].sent)
        return {"before its commitment", std::nullopt};
    // Stays set after the hand-over, so a repeat is refused even once the values are gone.
    mine.sent = true;
    if (!theirs.sent) {
        mine.held = std::string(value);
        return {};
    }
    std::array<std::string, 2> handOver;
    // Each side gets the other's value: when side 1 completes the pair, handOver[1] is what side 0
    // sent earlier.
    handOver[side] = std::move(theirs.held);
    handOver[1 - side] = std::string(value);
    theirs.held.clear();
    theirs.held.shrink_to_fit();
    return {{}, std::move(handOver)};
}

} // namespace relay
