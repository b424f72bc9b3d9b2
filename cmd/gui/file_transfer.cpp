#include "file_transfer.hpp"

#include "app/console.hpp"
#include "app/digest_checkpoints.hpp"
#include "app/file_name.hpp"
#include "app/media_types.hpp"
#include "app/protocol.hpp"
#include "app/upload.hpp"
#include "app/url.hpp"
#include "download_job.hpp"
#include "key_exchange.hpp"
#include "platform/downloads_folder.hpp"
#include "platform/files.hpp"
#include "platform/free_space.hpp"
#include "platform/utf8_path.hpp"
#include "toolkit/dialogs.hpp"
#include "units/human_size.hpp"
#include "zip/archive.hpp"

#include <filesystem>
#include <optional>

namespace gui {

namespace {

// What an offer announces and what its upload reads: a file by its path, or an archive.
struct Offered {
    std::string path;
    std::optional<platform::FileStamp> stamp; // the file's, at offer time
    std::shared_ptr<const zip::Plan> archive;
    std::uint64_t bytes = 0;
    std::string mediaType;
    std::string name;
};

void failOpening(const std::string& why, const HandlerContext& context) {
    app::consoleLine("Error: opening file failed: ", why);
    toolkit::showError(*context.widgets.mainWindow, "Error: opening file failed: " + why);
}

void offer(Offered offered, const HandlerContext& context) {
    auto& [client, state, widgets] = context;
    const auto keep = [&] {
        context.state.localArchive.set(offered.archive);
        context.state.localFileStamp.set(offered.stamp);
        context.state.localFilePath.set(offered.path);
        context.state.offerCheckpoints.set(std::make_shared<app::DigestCheckpoints>());
    };
    // Only a relay that announced resuming hears of it; it then may ask for the offer
    // again from an offset instead of accepting it.
    const auto markResumable = [&] {
        if (context.client.announcesResume())
            (void)context.client.WriteMessage(app::composeResumable(context.state.channelId.get()));
    };
    widgets.transferBar->hide(); // the last transfer's digest belongs to the last offer
    std::error_code sealError;
    const auto bytes = offered.bytes;
    if (auto sealed = state.e2e.seal(bytes, offered.mediaType, offered.name, sealError)) {
        // The relay sees the size of the records, an opaque type and an opaque name.
        keep();
        state.e2e.setOutgoing(app::SealedUpload{sealed->fileKey, bytes});
        showChannelRow(context);
        (void)client.WriteMessage(app::composeFileMetadata(
            state.channelId.get(), static_cast<std::int64_t>(sealed->cipherSize),
            "application/octet-stream", sealed->sealedName));
        markResumable();
        return;
    }
    if (sealError) {
        const std::string why = sealError.message();
        app::consoleLine("Error: sealing the offer failed: ", why);
        toolkit::showError(*widgets.mainWindow, "Error: sealing the offer failed: " + why);
        showChannelRow(context);
        return;
    }
    keep();
    state.e2e.setOutgoing(std::nullopt);
    becomePlain(context); // an offer before (or without) an agreement goes as the relay reads it
    (void)client.WriteMessage(app::composeFileMetadata(
        state.channelId.get(), static_cast<std::int64_t>(bytes), offered.mediaType, offered.name));
    markResumable();
}

} // namespace

void offerFile(const std::string& path, const HandlerContext& context) {
    std::error_code statError;
    const auto stamp = platform::fileStamp(platform::pathFromUtf8(path), statError);
    if (statError)
        return failOpening(statError.message(), context);
    offer({path, stamp, nullptr, stamp.size,
           app::MediaTypes::system().offerType(app::fileExtension(path)), app::baseName(path)},
          context);
}

void offerArchive(const std::vector<std::filesystem::path>& chosen, const HandlerContext& context) {
    zip::PlanFailure failure;
    std::shared_ptr<const zip::Plan> plan = zip::planArchive(chosen, failure);
    if (!plan)
        return failOpening(platform::utf8(failure.path) + ": " + failure.error.message(), context);
    offer({"", std::nullopt, plan, plan->size(), "application/zip", plan->archiveName}, context);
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
    // A sealed offer is fetched under its sealed name: the relay knows no other.
    const auto sealed = state.e2e.incoming();
    const std::string urlName = sealed ? sealed->sealedName : name;
    std::shared_ptr<toolkit::FileWriter> writer = std::move(target);
    const auto partial = writer->temporaryPath();
    DownloadJob job{writer,
                    app::downloadUrl(client.url().host, state.incomingFileKey.get(), urlName),
                    name,
                    state.incomingFileMaxSize.load(),
                    state.incomingFileShownSize.load(),
                    sealed ? std::optional(sealed->offer) : std::nullopt,
                    context};
    state.downloads.start(std::move(job), partial);
}

std::filesystem::path saveDialogFolder(const ChannelState& state) {
    if (auto last = state.saveFolder.get(); !last.empty())
        return platform::pathFromUtf8(last);
    return platform::downloadsFolder();
}

} // namespace gui
