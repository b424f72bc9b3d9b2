#include "controls.hpp"

#include "app/console.hpp"
#include "app/protocol.hpp"
#include "app/safe_file_name.hpp"
#include "file_transfer.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"
#include "toolkit/dialogs.hpp"

namespace gui {

void onIdTypeButtonTapped() {
    app::consoleLine("Select ID type button pressed");
}

// Any choice other than the exact text "UUID" selects short IDs.
void onIdTypeChanged(const std::string& value, std::atomic<bool>& useShortIds) {
    app::consoleLine("Selected ID type: " + value);
    useShortIds = value != "UUID";
}

void onPrimaryTapped(const HandlerContext& context) {
    auto& [client, state, widgets] = context;
    toolkit::Window& mainWindow = *widgets.mainWindow;
    switch (state.primaryState.load()) {
    case PrimaryIdle:
        state.primaryState = PrimaryWaiting;
        app::consoleLine("Create channel button pressed");
        // A failed send leaves the state waiting; nothing is shown.
        (void)client.WriteMessage(state.useShortIds ? app::composeCreateShortId()
                                                    : app::composeCreateId());
        return;
    case PrimaryWaiting:
        toolkit::showError(mainWindow, "You have to close the channel\n before creating a new "
                                       "one,\n or join the channel on another device");
        return;
    case PrimaryCanSend:
        // A file goes as itself, a folder chosen whole as one archive.
        toolkit::showFileOpen(
            mainWindow,
            [context](std::unique_ptr<toolkit::FileReader> chosen, std::error_code error) {
                onFileChosen(std::move(chosen), error, context);
            },
            [context](const std::filesystem::path& folder) { offerArchive({folder}, context); });
        return;
    case PrimaryCanDownload:
        if (state.downloads.busy()) {
            toolkit::showError(mainWindow, "The file is still downloading");
            return;
        }
        // The offered name, made safe for this file system, in the folder the last
        // download went to: saving is one Enter.
        toolkit::showFileSave(
            mainWindow,
            [context](std::unique_ptr<toolkit::FileWriter> target, std::error_code error) {
                onSaveTargetChosen(std::move(target), error, context);
            },
            saveDialogFolder(state), app::safeFileName(state.incomingFileName.get()));
        return;
    case PrimaryDownloaded:
        toolkit::showError(mainWindow, "Cannot download again");
        return;
    default:
        return;
    }
}

void onJoinTapped(const HandlerContext& context) {
    auto& [client, state, widgets] = context;
    app::consoleLine("Join channel button pressed");
    const std::string typed = widgets.idEntry->text();
    app::consoleLine("TextBox content:", typed);
    switch (state.joinState.load()) {
    case JoinIdle:
        // A UUID is 36 bytes; a words ID may be anything, the empty text included.
        if (typed.size() != 36 && !state.useShortIds) {
            toolkit::showError(*widgets.mainWindow, "Invalid channel id format");
            return;
        }
        state.channelId.set(typed);
        state.joinState = JoinRequested;
        state.primaryState = PrimaryWaiting;
        (void)client.WriteMessage(app::composeJoinId(typed));
        return;
    case JoinInChannel:
        app::consoleLine("closed channel");
        if (auto error = client.WriteMessage(app::composeCloseId(state.channelId.get())))
            app::consoleLine("Error: closing channel failed: ", error.message());
        // The close goes on locally whether or not the relay heard it.
        state.e2e.reset(); // the channel's keys go with it
        state.channelId.set("");
        widgets.idEntry->setText("");
        widgets.statusEntry->setText("Disconnected");
        widgets.transferBar->hide();
        widgets.joinButton->setLabel("Join channel");
        widgets.primaryButton->setLabel("Create channel");
        state.joinState = JoinIdle;
        state.primaryState = PrimaryIdle;
        return;
    default:
        app::consoleLine("Button 2 disabled");
        return;
    }
}

void onFilesDropped(const std::vector<std::filesystem::path>& paths,
                    const HandlerContext& context) {
    auto& [client, state, widgets] = context;
    if (state.primaryState.load() != PrimaryCanSend)
        return;
    // One file goes as itself; a folder, or several items, as one archive of them all.
    if (paths.size() == 1 && !platform::isFolder(paths.front()))
        return offerFile(platform::utf8(paths.front()), context);
    offerArchive(paths, context);
}

} // namespace gui
