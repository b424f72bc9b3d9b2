// ferrovane: connects to the relay before any window exists, builds the one
// window with its controls, starts receiveLoop and runs the window until the
// user closes it.
#include "app/client.hpp"
#include "channel_state.hpp"
#include "controls.hpp"
#include "receive_loop.hpp"
#include "std_log.hpp"
#include "toolkit/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#ifndef FERROVANE_RELAY_ENDPOINT
#define FERROVANE_RELAY_ENDPOINT "localhost:443"
#endif

int main() {
    using namespace gui;

    const app::Url url = app::endpointUrl(FERROVANE_RELAY_ENDPOINT);
    auto client = app::NewClient(url);
    if (auto failure = client->InitWebSocket())
        logFatal("Client could not init websocket:", failure.message());

    ChannelState state;
    MainWidgets widgets;

    toolkit::App application;
    toolkit::Window& mainWindow = application.newWindow("Ferrovane");
    widgets.mainWindow = &mainWindow;

    auto titleText = application.newText("Ferrovane");
    titleText->setColour(toolkit::Colour::white());
    titleText->setBold(true);
    titleText->setCentred(true);
    titleText->setSize(24);

    widgets.idEntry = application.newMultiLineEntry();
    widgets.statusEntry = application.newMultiLineEntry();
    widgets.statusEntry->setPlaceholder("Disconnected");

    auto idTypeButton = application.newButton("Select ID type:", [] { onIdTypeButtonTapped(); });
    widgets.primaryButton = application.newButton(
        "Create channel", [&] { onPrimaryTapped(state, *client, mainWindow); });
    widgets.joinButton =
        application.newButton("Join channel", [&] { onJoinTapped(state, *client, widgets); });
    for (auto* button : {idTypeButton.get(), widgets.primaryButton.get(), widgets.joinButton.get()})
        button->setImportance(toolkit::Importance::High);

    auto idTypeSelect = application.newSelect(
        {"UUID", "words"}, [&](const std::string& value) { onIdTypeChanged(value, state.useShortIds); });
    idTypeSelect->setPlaceholder("(Select one)");
    idTypeSelect->setSelected("words");

    auto idTypeRow = application.newGrid(2, {idTypeButton, idTypeSelect});
    auto actionRow = application.newGrid(2, {widgets.primaryButton, widgets.joinButton});
    auto content = application.newVStack(
        {titleText, idTypeRow, actionRow, widgets.idEntry, widgets.statusEntry});

    std::thread(receiveLoop, ReceiveContext{*client, state, widgets}).detach();

    mainWindow.setContent(content);
    mainWindow.setResizable(true);
    mainWindow.resize({600, 400});
    if (auto error = mainWindow.showAndRun())
        logFatal("cannot show the window: ", error.message());

    client->Close();
    // receiveLoop and a handler may still be inside the client or a download;
    // the process ends here without waiting for them or running destructors.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
