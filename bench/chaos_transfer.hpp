// The transfer in a chaos round: the uploader offers a file, the receiver
// accepts and downloads it through HAProxy while the uploader sends it (as
// relaytest::deliver does), maybe cut on purpose midway; then what each end saw
// is set side by side. Both ends must agree: whole and equal, or failed where
// each can see it.
#pragma once

#include "chaos_member.hpp"
#include "chaos_round.hpp"

#include <filesystem>
#include <string>

namespace benchsupport {

enum class TransferEnd {
    completed,           // equal SHA-256 on both ends
    failedBothEnds,      // the download failed and the uploader knows its transfer did
    refusedBeforeUpload, // the download failed before the uploader heard "Accepted"
    unanswered,          // no "Metadata": the offer was lost (Redis away), or the channel ended
    fault,               // counted as a fault already
};

struct TransferOutcome {
    TransferEnd end = TransferEnd::unanswered;
    bool cut = false; // the planned cut happened
};

TransferOutcome moveFile(const RoundPlan& plan, const std::string& channelId,
                         const std::filesystem::path& file, const std::string& sha256,
                         ChaosMember& uploader, ChaosMember& receiver, ChaosTally& tally,
                         bool counted);

} // namespace benchsupport
