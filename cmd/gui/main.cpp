// ferrovane: connects to the relay before any window exists, builds the one
// window with its controls, starts receiveLoop and runs the window until the
// user closes it.
#include "app/client.hpp"
#include "main_window.hpp"
#include "platform/console.hpp"
#include "receive_loop.hpp"
#include "std_log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifndef FERROVANE_RELAY_ENDPOINT
#define FERROVANE_RELAY_ENDPOINT "localhost:443"
#endif

int main() {
    using namespace gui;

    platform::useParentConsole(); // a Windows GUI program: find where its lines go first
    app::tuneHeapForTransfers();

    auto client = app::NewClient(app::endpointUrl(FERROVANE_RELAY_ENDPOINT));
    if (auto failure = client->InitWebSocket())
        logFatal("Client could not init websocket:", failure.message());

    ChannelState state;
    toolkit::App application;
    MainWindow window;
    buildMainWindow(application, state, *client, window);

    std::thread(receiveLoop, ReceiveContext{*client, state, window.widgets}).detach();

    if (auto error = window.widgets.mainWindow->showAndRun()) {
        const std::string detail = window.widgets.mainWindow->failureDetail();
        logFatal("cannot show the window: ",
                 error.message() + (detail.empty() ? "" : " (" + detail + ")"));
    }

    // A download still running stops and takes its partial file with it; one that
    // does not stop in time has that file removed all the same.
    state.downloads.stopForExit(std::chrono::seconds(5));
    client->Close(); // receiveLoop sees its read end and stops without a word
    // receiveLoop and a handler may still be inside the client; the process ends
    // here without waiting for them or running destructors.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
