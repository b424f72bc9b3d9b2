#include "file_transfer.hpp"

#include "app/console.hpp"
#include "app/download.hpp"
#include "app/file_name.hpp"
#include "app/media_types.hpp"
#include "app/protocol.hpp"
#include "app/url.hpp"
#include "platform/utf8_path.hpp"
#include "toolkit/dialogs.hpp"

#include <filesystem>

namespace gui {

void onFileChosen(std::unique_ptr<toolkit::FileReader> chosen, std::error_code error,
                  TextCell& localFilePath, TextCell& channelId, app::Client& client,
                  toolkit::Window& mainWindow) {
    if (error || !chosen)
        return;
    // Only the location is used: the upload opens the file again by its path.
    const std::string path = platform::utf8(chosen->path());
    chosen.reset();

    std::error_code statError;
    const auto bytes = std::filesystem::file_size(platform::pathFromUtf8(path), statError);
    if (statError) {
        const std::string why = statError.message();
        app::consoleLine("Error: opening file failed: ", why);
        toolkit::showError(mainWindow, "Error: opening file failed: " + why);
        return;
    }
    const auto size = static_cast<std::int64_t>(bytes);
    const std::string mediaType = app::MediaTypes::system().offerType(app::fileExtension(path));
    const std::string name = app::baseName(path);
    localFilePath.set(path);
    (void)client.WriteMessage(app::composeFileMetadata(channelId.get(), size, mediaType, name));
}

void onSaveTargetChosen(std::unique_ptr<toolkit::FileWriter> target, std::error_code error,
                        app::Client& client, TextCell& channelId, TextCell& incomingFileKey,
                        TextCell& incomingFileName, toolkit::Window& mainWindow,
                        std::atomic<int>& primaryState) {
    if (error || !target)
        return;
    (void)client.WriteMessage(app::composeFileAccepted(channelId.get()));

    const std::string name = incomingFileName.get();
    const std::string url = app::downloadUrl(client.u.host, incomingFileKey.get(), name);
    std::error_code writeError;
    const auto result = app::download(url, [&](std::string_view piece) {
        writeError = target->write(piece);
        return !writeError;
    });

    auto fail = [&](std::string_view line, const std::string& why) {
        app::consoleLine(line, why);
        toolkit::showError(mainWindow, why);
        // `target` goes out of scope uncommitted: its temporary file is removed and
        // whatever was at the chosen place stays as it was.
    };
    if (writeError)
        return fail("Error: saving file failed: ", writeError.message());
    if (!result.ok()) {
        // No usable answer at all (or an error status) is a failed download; an
        // answer whose body broke off is a failed save.
        const bool bodyBroke = result.httpStatus >= 200 && result.httpStatus < 300;
        return fail(bodyBroke ? "Error: saving file failed: " : "Error: downloading file failed: ",
                    result.message.empty() ? result.error.message() : result.message);
    }
    // The file is in place only once the rename succeeds; until then it is not saved.
    if (auto committed = target->commit())
        return fail("Error: saving file failed: ", committed.message());
    app::consoleLine("Saved chunks: ", std::to_string(result.bytesWritten));
    primaryState = PrimaryDownloaded;
    toolkit::showInformation(mainWindow, "File saved", name);
}

} // namespace gui
