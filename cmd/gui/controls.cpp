#include "controls.hpp"

#include "app/console.hpp"
#include "app/protocol.hpp"
#include "file_transfer.hpp"
#include "toolkit/dialogs.hpp"

namespace gui {

void onIdTypeButtonTapped() { app::consoleLine("Select ID type button pressed"); }

void onIdTypeChanged(const std::string& value, std::atomic<bool>& useShortIds) {
    app::consoleLine("Selected ID type: " + value);
    useShortIds = value != "UUID";
}

void onPrimaryTapped(ChannelState& state, app::Client& client, toolkit::Window& mainWindow) {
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
        toolkit::showFileOpen(mainWindow, [&state, &client, &mainWindow](
                                              std::unique_ptr<toolkit::FileReader> chosen,
                                              std::error_code error) {
            onFileChosen(std::move(chosen), error, state.localFilePath, state.channelId, client,
                         mainWindow);
        });
        return;
    case PrimaryCanDownload:
        toolkit::showFileSave(mainWindow, [&state, &client, &mainWindow](
                                              std::unique_ptr<toolkit::FileWriter> target,
                                              std::error_code error) {
            onSaveTargetChosen(std::move(target), error, client, state.channelId,
                               state.incomingFileKey, state.incomingFileName, mainWindow,
                               state.primaryState);
        });
        return;
    case PrimaryDownloaded:
        toolkit::showError(mainWindow, "Cannot download again");
        return;
    default:
        return;
    }
}

void onJoinTapped(ChannelState& state, app::Client& client, MainWidgets& widgets) {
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
        state.channelId.set("");
        widgets.idEntry->setText("");
        widgets.statusEntry->setText("Disconnected");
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

} // namespace gui
