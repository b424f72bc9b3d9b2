// ferrovane: connects to the relay before any window exists, builds the one
// window with its controls, starts receiveLoop and runs the window until the
// user closes it.
//
// The threads, and what each one touches:
// - main: the start-up below, then the window's draw loop (showAndRun: input,
//   layout, drawing; GLFW wants it on this thread), then the way out.
// - the event thread (toolkit::App): tap, drop and dialog handlers, one at a
//   time in order: onPrimaryTapped, onJoinTapped, onFileChosen, onPinSubmitted,
//   onSaveTargetChosen. They may block (a dialog's file system work, a message
//   write) without freezing the window.
// - receiveLoop (detached): the only reader of the relay connection; it applies
//   each message and, on "Accepted", runs the upload (SendTheFile) itself, so no
//   message is handled while a file goes out. After a failed read it reconnects
//   once; when that fails it ends the process with status 1.
// - the Client's I/O thread: every read and write of the TLS WebSocket, on behalf
//   of the threads above (app/client.hpp).
// - the download thread (Downloads): the one HTTPS download into the chosen file.
// - a SHA-256 thread beside each upload and download (app/sha256.hpp).
// The handlers share `state` (atomic cells, texts swapped whole under a lock), the
// widgets (whose setters lock; the draw loop reads them) and the Client (any
// number of writers, one reader). All of them live in main's frame below, which
// never returns: the process ends with _Exit, so nothing is destroyed while a
// thread may still use it. Joining instead would wait on whatever a thread is
// blocked in (a read from the relay, an upload, a handler's dialog); the one
// thing that must be finished first is a download's partial file, which
// stopForExit removes.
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
    const HandlerContext context{*client, state, window.widgets};
    buildMainWindow(application, context, window);

    std::thread(receiveLoop, context).detach();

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
