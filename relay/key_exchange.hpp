// The key messages of one channel between its two members (extension e2e/1):
// each member sends one commitment and then one public key; a value is held
// until the other member has sent one of the same kind, and then both are handed
// over and forgotten. Membership is the caller's to check; this knows only the
// two sides. Not thread-safe: the hub's lock guards it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

enum class KeyKind { commit, key };

// The client's keyword of the kind, for log lines ("e2eCommit").
std::string_view keyword(KeyKind kind);
// What the relay sends a member for the other member's value ("E2eCommit <value>").
std::string handOverMessage(KeyKind kind, std::string_view value);

class KeyExchange {
public:
    struct Outcome {
        // Why the value was refused; empty when it was taken.
        std::string_view refusal;
        // Once both sides have sent the kind: what each side gets, by side.
        std::optional<std::array<std::string, 2>> handOver;
    };

    // `side` 0 or 1 sends `value`.
    Outcome take(int side, KeyKind kind, std::string_view value);

private:
    struct Slot {
        bool sent = false;
        std::string held; // until the other side sends the same kind
    };
    // By kind, then by side.
    std::array<std::array<Slot, 2>, 2> slots_;
};

} // namespace relay
