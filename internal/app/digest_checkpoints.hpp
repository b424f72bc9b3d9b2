// Checkpoints of one offer's whole-file SHA-256, so that an upload of it that resumes
// at a byte need not read the whole file before that byte again to get the digest.
//
// Every upload of the offer leaves the digest's state at each multiple of kEvery of
// the file's own bytes (plaintext for a sealed offer) in the offer's memo, as its
// digest thread gets there; a later upload from an offset starts its digest from the
// latest checkpoint at or below it and reads at most kEvery bytes for it. The memo
// holds one state (a few hundred bytes) per kEvery of the file: 1024 for 4 GiB.
// A memo is of one offer only: the bytes of another file give other states.
#pragma once

#include "app/sha256.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace app {

class DigestCheckpoints {
public:
    static constexpr std::uint64_t kEvery = std::uint64_t{4} << 20;

    struct Checkpoint {
        std::uint64_t at = 0; // the file's bytes [0, at) are in `state`
        Sha256 state;
    };

    // Any thread may call these.
    void record(std::uint64_t at, const Sha256& state);
    // The latest checkpoint at or below `at`; none when the memo has none there.
    std::optional<Checkpoint> latestAtOrBelow(std::uint64_t at) const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Sha256> states_;
};

// The whole-file digest of an upload on its own thread (Sha256Thread), that leaves a
// checkpoint in `memo` (when there is one) at each multiple of kEvery it passes.
class CheckpointedDigest {
public:
    // Starts at `from`: the digest's state after the file's first from.at bytes.
    CheckpointedDigest(std::shared_ptr<DigestCheckpoints> memo, DigestCheckpoints::Checkpoint from);

    // The file's next bytes.
    void update(std::string_view bytes);
    std::string finishHex() { return thread_.finishHex(); }

private:
    std::shared_ptr<DigestCheckpoints> memo_;
    std::uint64_t at_;
    Sha256Thread thread_;
};

} // namespace app
