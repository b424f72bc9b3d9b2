/*
 * Moves one file from uploader to receiver through the relay and judges whether both ends tell the
 * same tale. Offer and acceptance go through the members' channel, while the bytes go through a
 * separate download thread and the uploader's blocking send. Timers beside the send carry out the
 * planned cut and break off an upload that hangs. Only once the download thread has been joined
 * are its results read, set against what the uploader heard, and turned into a tally entry and a
 * TransferEnd.
 */
#include "chaos_transfer.hpp"

#include "app/download.hpp"
#include "app/protocol.hpp"
#include "app/url.hpp"
#include "chaos_tally.hpp"
#include "later.hpp"
#include "support/sample_bytes.hpp"

#include <atomic>
#include <thread>

namespace benchsupport {

namespace {

// A download that hears nothing this long was left hanging: the relay ends a
// transfer that makes no progress after kTransferWait.
constexpr std::chrono::seconds kDownloadStall = kTransferWait + kOwedWait;
// An upload ends, whole or stopped by the relay, within this (files are a few MiB).
constexpr std::chrono::seconds kUploadLimit = kTransferWait + 2 * kOwedWait;

} // namespace

// The wait for the offer and the one for "Accepted" have kOwedWait each. Faults reach the tally
// whatever `counted` says; it governs only the traffic figures.
TransferOutcome moveFile(const RoundPlan& plan, const std::string& channelId,
                         const std::filesystem::path& file, const std::string& sha256,
                         ChaosMember& uploader, ChaosMember& receiver, ChaosTally& tally,
                         bool counted) {
    auto& t = tally.traffic;
    const auto size = plan.fileBytes;
    // The name follows from the seed: fileSeed 42 offers "chaos-42.bin".
    const std::string name = "chaos-" + std::to_string(plan.fileSeed) + ".bin";
    if (!uploader.send(app::composeFileMetadata(channelId, static_cast<std::int64_t>(size),
                                                "application/octet-stream", name)))
        return {TransferEnd::unanswered};
    const auto shown = receiver.await({"Metadata ", "Closed", "Timeout"}, kOwedWait);
    const auto offer = shown.is("Metadata ") ? app::parseMetadata(shown.message) : std::nullopt;
    if (!offer) {
        // Nobody asked the relay anything it owes an answer to: the offer may have
        // gone while Redis was away, and the peer has no way to know of it.
        if (shown.what == Heard::What::silent)
            countIf(counted, t.offersUnanswered);
        return {TransferEnd::unanswered};
    }
    if (!receiver.send(app::composeFileAccepted(channelId)))
        return {TransferEnd::unanswered};
    // Counted before the outcome is known, so transfers refused later are among those started.
    countIf(counted, t.transfersStarted);

    testsupport::Sha256 hash;
    std::uint64_t bytes = 0;
    app::DownloadResult got;
    // The thread writes hash, bytes and got without a lock, so nothing here may read them before
    // the join. It is declared after them so that, if an exception leaves this function, the
    // jthread joins before they are destroyed.
    std::jthread download([&] {
        app::DownloadOptions options;
        options.stallLimit = kDownloadStall;
        got = app::download(
            app::downloadUrl(plan.downloadEndpoint, offer->key, offer->fileName),
            [&](std::string_view piece) {
                hash.add(piece);
                bytes += piece.size();
                return true;
            },
            options);
    });
    const auto accepted =
        uploader.await({"Accepted", "TransferFailed ", "Closed", "Timeout"}, kOwedWait);
    app::UploadResult sent;
    bool uploaded = false, hung = false, cut = false;
    if (accepted.is("Accepted")) {
        ChaosMember& cutter = plan.cutByUploader ? uploader : receiver;
        // Armed only after "Accepted", so cutAfter runs from there and not from the offer. A round
        // without a cut gets an hour, meant to outlast the transfer.
        Later cutting(plan.cut == RoundPlan::Cut::none ? std::chrono::hours(1) : plan.cutAfter,
                      [&] {
                          if (plan.cut == RoundPlan::Cut::close)
                              cutter.send(app::composeCloseId(channelId));
                          else
                              cutter.disconnect();
                      });
        // Atomic because the timer's callback sets it while this thread is in the send.
        std::atomic<bool> stuck{false};
        Later watch(kUploadLimit, [&] {
            stuck = true;
            // The send below blocks this thread, so the hung upload is ended from outside by
            // taking its connection away.
            uploader.disconnect();
        });
        sent = uploader.client().SendTheFile(file.string(), channelId);
        uploaded = true;
        watch.stop();
        hung = stuck;
        // The cut stays armed until the download has ended too, since it can still strike after
        // the send has returned.
        download.join();
        cut = cutting.stop();
    } else {
        download.join();
    }
    countIf(counted && cut, t.cutMidway);
    // Copies `cut`, so it has to come after the last assignment to it.
    const auto ended = [cut](TransferEnd end) { return TransferOutcome{end, cut}; };
    // Takes in what has already reached both members, so that the checks below judge by it.
    uploader.drain();
    receiver.drain();

    const auto story = [&](const std::string& what) {
        // The key is shown only up to its first dot: "ab12.xyz" becomes "ab12.…".
        return what + " (channel " + channelId + ", " + uploader.name() + " uploads " +
               std::to_string(size) + " bytes to " + receiver.name() + ", key " +
               offer->key.substr(0, offer->key.find('.')) + ".…; download " +
               (got.ok() ? "whole" : "failed: " + got.failure.message()) + ", " +
               std::to_string(bytes) + " bytes; upload " +
               (!uploaded
                    ? "never began (" +
                          (accepted.answer()                       ? accepted.message
                           : accepted.what == Heard::What::dropped ? std::string("connection lost")
                                                                   : std::string("no answer")) +
                          ")"
                : sent.complete ? "complete"
                                : "stopped after " + std::to_string(sent.bytesSent)) +
               (cut ? (plan.cut == RoundPlan::Cut::close ? "; closed midway by "
                                                         : "; disconnected midway by ") +
                          (plan.cutByUploader ? uploader.name() : receiver.name())
                    : "") +
               ")";
    };
    // A stall is recorded without returning, as the checks below still have to compare the ends;
    // where the download failed, they then report fault instead of a milder end.
    const bool stalled = got.failure.code == app::DownloadError::Stalled;
    if (stalled)
        tally.fault(Fault::leftWaiting, story("a download the relay neither served nor ended"));
    if (hung)
        tally.fault(Fault::leftWaiting, story("an upload the relay neither took nor stopped"));
    // Checked before anything the uploader heard: a download that reports success must match in
    // both length and digest.
    if (got.ok() && (bytes != size || hash.hex() != sha256)) {
        tally.fault(Fault::wrongFile, story("a download that succeeded with other bytes"));
        return ended(TransferEnd::fault);
    }
    if (!uploaded) {
        if (got.ok()) {
            tally.fault(Fault::oneSided, story("a whole download of an upload never accepted"));
            return ended(TransferEnd::fault);
        }
        countIf(counted, t.refusedBeforeUpload);
        return ended(stalled ? TransferEnd::fault : TransferEnd::refusedBeforeUpload);
    }
    if (got.ok()) {
        // A late word that the transfer failed would contradict the download.
        uploader.drain(std::chrono::milliseconds(300));
        if (uploader.toldTransferFailed()) {
            tally.fault(Fault::oneSided,
                        story("a whole download, and the uploader told TransferFailed"));
            return ended(TransferEnd::fault);
        }
        countIf(counted, t.completed);
        return ended(TransferEnd::completed);
    }
    // The download failed: the uploader must know its transfer did not arrive.
    const auto knows = [&] {
        // An incomplete send counts as knowing, because the uploader saw its own upload stop.
        return !sent.complete || uploader.toldTransferFailed() || uploader.channelEnded() ||
               uploader.gone();
    };
    if (!knows())
        uploader.await({"TransferFailed ", "Closed", "Timeout"}, kTransferWait + kOwedWait);
    // Asked again because the wait may have brought the news, or ended with the channel or
    // connection gone.
    if (!knows()) {
        tally.fault(Fault::oneSided,
                    story("the uploader sent everything and was never told the download failed"));
        return ended(TransferEnd::fault);
    }
    countIf(counted, t.failedBothEnds);
    return ended(stalled || hung ? TransferEnd::fault : TransferEnd::failedBothEnds);
}

} // namespace benchsupport
