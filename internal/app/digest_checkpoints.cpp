/*
 * Keeps digest states by file offset and feeds the digest thread in pieces that end on multiples
 * of kEvery, where it records the state in the shared memo. A later upload gets a copy of the
 * nearest earlier state to start from.
 */
#include "app/digest_checkpoints.hpp"

#include <algorithm>

namespace app {

void DigestCheckpoints::record(std::uint64_t at, const Sha256& state) {
    std::lock_guard lock(mutex_);
    // Another upload of the same offer got the same state there already.
    states_.try_emplace(at, state);
}

std::optional<DigestCheckpoints::Checkpoint>
DigestCheckpoints::latestAtOrBelow(std::uint64_t at) const {
    std::lock_guard lock(mutex_);
    auto above = states_.upper_bound(at);
    if (above == states_.begin())
        return std::nullopt;
    --above;
    return Checkpoint{above->first, above->second};
}

CheckpointedDigest::CheckpointedDigest(std::shared_ptr<DigestCheckpoints> memo,
                                       DigestCheckpoints::Checkpoint from)
    : memo_(std::move(memo)), at_(from.at), thread_(std::move(from.state)) {}

void CheckpointedDigest::update(std::string_view bytes) {
    if (!memo_) {
        thread_.update(bytes);
        at_ += bytes.size();
        return;
    }
    while (!bytes.empty()) {
        // From 5 MiB, toNext is 3 MiB, so the piece stops at 8 MiB; on a multiple it is a whole
        // kEvery, never 0.
        const auto toNext = DigestCheckpoints::kEvery - at_ % DigestCheckpoints::kEvery;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), toNext));
        thread_.update(bytes.substr(0, n));
        bytes.remove_prefix(n);
        at_ += n;
        // The callback holds its own memo pointer and offset, since at_ moves on.
        if (at_ % DigestCheckpoints::kEvery == 0)
            thread_.checkpoint(
                [memo = memo_, at = at_](const Sha256& state) { memo->record(at, state); });
    }
}

} // namespace app
