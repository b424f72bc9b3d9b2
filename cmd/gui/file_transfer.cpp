#include "file_transfer.hpp"

#include "app/console.hpp"
#include "app/download.hpp"
#include "app/file_name.hpp"
#include "app/media_types.hpp"
#include "app/protocol.hpp"
#include "app/url.hpp"
#include "platform/downloads_folder.hpp"
#include "platform/files.hpp"
#include "platform/free_space.hpp"
#include "platform/utf8_path.hpp"
#include "toolkit/dialogs.hpp"
#include "transfer_display.hpp"
#include "units/human_size.hpp"

#include <filesystem>
#include <optional>

namespace gui {

void offerFile(const std::string& path, const HandlerContext& context) {
    auto& [client, state, widgets] = context;
    std::error_code statError;
    const auto bytes = platform::fileSize(platform::pathFromUtf8(path), statError);
    if (statError) {
        const std::string why = statError.message();
        app::consoleLine("Error: opening file failed: ", why);
        toolkit::showError(*widgets.mainWindow, "Error: opening file failed: " + why);
        return;
    }
    const auto size = static_cast<std::int64_t>(bytes);
    const std::string mediaType = app::MediaTypes::system().offerType(app::fileExtension(path));
    const std::string name = app::baseName(path);
    state.localFilePath.set(path);
    widgets.transferBar->hide(); // the last transfer's digest belongs to the last offer
    (void)client.WriteMessage(
        app::composeFileMetadata(state.channelId.get(), size, mediaType, name));
}

void onFileChosen(std::unique_ptr<toolkit::FileReader> chosen, std::error_code error,
                  const HandlerContext& context) {
    if (error || !chosen)
        return;
    // Only the location is used: the upload opens the file again by its path.
    const std::string path = platform::utf8(chosen->path());
    chosen.reset();
    offerFile(path, context);
}

namespace {

// Why a save of `bytes` into the target's folder cannot fit, if it cannot: refused before
// anything is accepted, so that the user can pick another place instead of meeting a
// full disk halfway. A volume that will not say how much room it has does not block the
// save; its writes tell if it fills.
std::optional<std::string> noRoomFor(const toolkit::FileWriter& target, std::uint64_t bytes) {
    std::error_code queryError;
    const auto free = platform::freeSpace(target.path().parent_path(), queryError);
    if (queryError || free >= bytes)
        return std::nullopt;
    return "Not enough room on the disk: the file needs " + units::humanSize(bytes) + " and " +
           units::humanSize(free) + (free == 1 ? " is free" : " are free");
}

struct DownloadJob {
    std::shared_ptr<toolkit::FileWriter> target;
    std::string url;
    std::string name; // the offered name, for the success dialog
    std::uint64_t maxBytes = 0;
    ChannelState& state;
    MainWidgets& widgets;

    void operator()(const std::atomic<bool>& cancel) const {
        app::DownloadOptions options;
        options.stallLimit = state.downloads.stallLimit;
        options.maxBytes = maxBytes;
        options.expectedBytes = maxBytes;
        options.cancel = &cancel;
        options.sha256 = true;
        auto& bar = *widgets.transferBar;
        options.progress = [&bar](const app::ProgressReport& report) {
            showProgress(bar, "Receiving", report);
        };
        std::error_code writeError;
        const auto result = app::download(
            url,
            [&](std::string_view piece) {
                writeError = target->write(piece);
                return !writeError;
            },
            options);
        if (result.failure.code == app::DownloadError::Cancelled)
            return; // the window is closing: the writer removes its file, nothing to tell

        auto& mainWindow = *widgets.mainWindow;
        auto fail = [&](std::string_view line, const std::string& why) {
            bar.hide();
            app::consoleLine(line, why);
            toolkit::showError(mainWindow, why);
            // The target goes uncommitted: its temporary file is removed and whatever
            // was at the chosen place stays as it was.
        };
        if (writeError)
            return fail("Error: saving file failed: ", writeError.message());
        if (!result.ok()) {
            // No usable answer at all (or an error status) is a failed download; an
            // answer whose body broke off, stalled or outgrew the offer is a failed save.
            const bool bodyBroke = result.httpStatus >= 200 && result.httpStatus < 300;
            return fail(bodyBroke ? "Error: saving file failed: "
                                  : "Error: downloading file failed: ",
                        result.failure.message());
        }
        // The file is in place only once the rename succeeds; until then it is not saved.
        if (auto committed = target->commit())
            return fail("Error: saving file failed: ", committed.message());
        app::consoleLine("Saved chunks: ", std::to_string(result.bytesWritten));
        showFinished(bar, "Received", result.sha256, result.bytesWritten, result.elapsed);
        state.primaryState = PrimaryDownloaded;
        toolkit::showInformation(mainWindow, "File saved", name);
    }
};

} // namespace

void onSaveTargetChosen(std::unique_ptr<toolkit::FileWriter> target, std::error_code error,
                        const HandlerContext& context) {
    auto& [client, state, widgets] = context;
    if (error) {
        // The dialog could not create the file: a folder without write access, a
        // full disk. The user chose a place and must hear why nothing will go there.
        app::consoleLine("Error: saving file failed: ", error.message());
        toolkit::showError(*widgets.mainWindow, error.message());
        return;
    }
    if (!target)
        return;
    state.saveFolder.set(platform::utf8(target->path().parent_path()));
    if (state.downloads.busy()) {
        toolkit::showError(*widgets.mainWindow, "The file is still downloading");
        return;
    }
    if (const auto why = noRoomFor(*target, state.incomingFileMaxSize.load())) {
        // The writer goes with this scope: its temporary file is removed and the place
        // keeps what it had. primaryState stays, so the dialog can be opened again.
        app::consoleLine("Error: saving file failed: ", *why);
        toolkit::showError(*widgets.mainWindow, *why);
        return;
    }
    (void)client.WriteMessage(app::composeFileAccepted(state.channelId.get()));

    const std::string name = state.incomingFileName.get();
    std::shared_ptr<toolkit::FileWriter> writer = std::move(target);
    const auto partial = writer->temporaryPath();
    DownloadJob job{writer, app::downloadUrl(client.url().host, state.incomingFileKey.get(), name),
                    name,   state.incomingFileMaxSize.load(),
                    state,  widgets};
    state.downloads.start(std::move(job), partial);
}

std::filesystem::path saveDialogFolder(const ChannelState& state) {
    if (auto last = state.saveFolder.get(); !last.empty())
        return platform::pathFromUtf8(last);
    return platform::downloadsFolder();
}

} // namespace gui
