#include "download_job.hpp"

#include "app/console.hpp"
#include "app/download.hpp"
#include "app/sha256.hpp"
#include "app/upload.hpp"
#include "e2ee/error.hpp"
#include "e2ee/records.hpp"
#include "key_exchange.hpp"
#include "toolkit/dialogs.hpp"
#include "transfer_display.hpp"
#include "units/human_size.hpp"

#include <chrono>

namespace gui {

namespace {

// The attempt's connection broke under a body that had begun: worth asking for the
// rest. Not a refusal, a full disk, a cancel, or records that failed their check.
bool connectionBroke(const app::DownloadResult& result) {
    const bool answered = result.httpStatus >= 200 && result.httpStatus < 300;
    const auto code = result.failure.code;
    return answered &&
           (code.category() == app::curlCategory() || code == app::DownloadError::Stalled);
}

// Why the relay would not give the rest, in the words of the failure dialog.
std::string whyNotResumed(const app::DownloadResult& result) {
    switch (result.httpStatus) {
    case 409:
        return "the file changed on the sender's side";
    case 404:
        return "the offer is gone";
    case 416:
        return "the relay cannot resume it";
    default:
        return result.failure.message();
    }
}

// Whether the relay answered a resumed attempt with something other than the rest.
bool resumeRefused(const app::DownloadResult& result) {
    return result.failure.code == app::DownloadError::RangeRefused ||
           result.failure.code == app::DownloadError::HttpStatus;
}

} // namespace

void DownloadJob::operator()(const std::atomic<bool>& cancel) const {
    auto& state = context.state;
    auto& widgets = context.widgets;
    auto& bar = *widgets.transferBar;
    auto& mainWindow = *widgets.mainWindow;
    // A resumed attempt asks only while the channel and its offer are the ones this
    // download began in.
    const std::string channel = state.channelId.get();
    const std::string offerKey = state.incomingFileKey.get();
    // The bytes on the wire, and the file's own size as the user knows it.
    const std::uint64_t wireBytes = sealed ? sealed->cipherSize : maxBytes;
    std::uint64_t fileBytes = sealed ? sealed->size : shownBytes > 0 ? shownBytes : maxBytes;
    bool fileBytesKnown = sealed.has_value(); // plain: once an answer gave its length

    // Every byte the file got, in order, across attempts; on its own thread, so that
    // hashing does not slow the download.
    app::Sha256Thread digest;
    std::uint64_t written = 0;
    std::error_code writeError;
    auto write = [&](std::string_view piece) {
        writeError = target->write(piece);
        if (writeError)
            return false;
        digest.update(piece);
        written += piece.size();
        return true;
    };
    auto fail = [&](std::string_view line, const std::string& why) {
        showChannelRow(context);
        app::consoleLine(line, why);
        toolkit::showError(mainWindow, why);
        // The target goes uncommitted: its temporary file is removed and whatever
        // was at the chosen place stays as it was.
    };

    std::chrono::steady_clock::duration elapsed{}; // of the attempts, not the pauses
    std::uint64_t from = 0;                        // where the current attempt starts, on the wire
    std::size_t fruitless = 0; // attempts in a row that added nothing to the file
    std::string firstCut;      // why the connection broke the first time
    const auto mayResume = [&] {
        // The relay resumes only inside the file: 0 < from < its size on the wire.
        const std::uint64_t end = sealed || !fileBytesKnown ? wireBytes : fileBytes;
        if (fruitless >= state.downloads.backoff.size() || from == 0 || (end > 0 && from >= end))
            return false;
        return context.client.announcesResume() && state.channelId.get() == channel &&
               state.incomingFileKey.get() == offerKey &&
               state.primaryState.load() == PrimaryCanDownload;
    };

    for (;;) {
        app::DownloadOptions options;
        options.stallLimit = state.downloads.stallLimit;
        options.maxBytes = wireBytes;
        // A resumed answer must be of the same whole: for a plain offer the size the
        // first answer gave (the offer's announced size is only rounded).
        options.expectedBytes = sealed || from == 0 ? wireBytes : fileBytesKnown ? fileBytes : 0;
        options.cancel = &cancel;
        options.resumeFrom = from;
        options.progress = [&](app::ProgressReport report) {
            if (sealed) { // the user knows the file, not its records
                report.done = app::sealedPlainBytes(report.done, sealed->size);
                report.total = sealed->size;
            } else if (report.total > 0 && !fileBytesKnown) {
                fileBytes = report.total;
                fileBytesKnown = true;
            }
            showProgress(bar, "Receiving", report);
        };
        // Sealed: every piece goes through the opener, which hands on a record's
        // plaintext only once the record has passed its check.
        std::optional<e2ee::RecordOpener> opener;
        std::error_code openError;
        if (sealed)
            opener.emplace(sealed->fileKey, sealed->size, write, from / e2ee::kRecordCipherBytes);
        const std::uint64_t before = written;
        auto result = app::download(
            url,
            [&](std::string_view piece) {
                if (!opener)
                    return write(piece);
                openError = opener->open(piece);
                return !openError;
            },
            options);
        elapsed += result.elapsed;
        if (result.failure.code == app::DownloadError::Cancelled)
            return; // the window is closing: the writer removes its file, nothing to tell
        if (opener && result.ok())
            openError = opener->finish();
        // Bytes beyond the records' end: the relay served more than was sealed.
        if (opener && result.failure.code == app::DownloadError::TooLarge)
            openError = e2ee::Error::too_long;

        if (writeError)
            return fail("Error: saving file failed: ", writeError.message());
        if (openError && openError != std::errc::operation_canceled)
            return fail("Error: saving file failed: ", openError.message());
        if (result.ok())
            break;
        if (from > 0 && resumeRefused(result))
            return fail("Error: saving file failed: ",
                        firstCut + "; it cannot resume: " + whyNotResumed(result));
        if (!connectionBroke(result)) {
            // No usable answer at all (or an error status) is a failed download; an
            // answer whose body broke off, stalled or outgrew the offer is a failed save.
            const bool bodyBroke = result.httpStatus >= 200 && result.httpStatus < 300;
            return fail(bodyBroke ? "Error: saving file failed: "
                                  : "Error: downloading file failed: ",
                        firstCut.empty() ? result.failure.message() : firstCut);
        }
        if (firstCut.empty())
            firstCut = result.failure.message();
        fruitless = written > before ? 0 : fruitless + 1;
        // Sealed: exactly the records opened whole are written; the next one starts there.
        from = opener ? opener->recordsOpened() * e2ee::kRecordCipherBytes : written;
        if (!mayResume())
            return fail("Error: saving file failed: ", firstCut);
        const std::string resuming =
            "Resuming at " + units::humanSize(written) + " of " + units::humanSize(fileBytes);
        app::consoleLine(resuming + " after: ", result.failure.message());
        bar.show(resuming, fileBytes > 0
                               ? std::optional(static_cast<float>(static_cast<double>(written) /
                                                                  static_cast<double>(fileBytes)))
                               : std::nullopt);
        if (!state.downloads.pause(state.downloads.backoff[fruitless]))
            return; // the window is closing
        if (!mayResume())
            return fail("Error: saving file failed: ", firstCut);
    }

    // The file is in place only once the rename succeeds; until then it is not saved.
    if (auto committed = target->commit())
        return fail("Error: saving file failed: ", committed.message());
    app::consoleLine("Saved chunks: ", std::to_string(written));
    showFinished(bar, "Received", digest.finishHex(), written, elapsed);
    state.primaryState = PrimaryDownloaded;
    toolkit::showInformation(mainWindow, "File saved", name);
}

} // namespace gui
