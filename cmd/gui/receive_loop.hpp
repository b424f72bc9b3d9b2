// receiveLoop: the only reader of the relay connection. It traces every
// message on standard output and applies it to the cells and widgets; on
// "Accepted" it uploads the offered file itself; the Client reads ahead
// meanwhile only to stop the upload on the relay's "TransferFailed " notice, and
// what it read is handled here afterwards, in order.
// After a failed read it reconnects once; when that fails the process ends.
#pragma once

#include "handler_context.hpp"
#include "toolkit/entry.hpp"

#include <variant>

namespace gui {

// Prints the trace line of a message: "\nrecv: <payload>, type: <n>". The PIN
// of an "AskJoin" message is left out.
void traceMessage(const app::ReadResult& message);

// Applies one message, trace first.
void handleMessage(HandlerContext& context, const app::ReadResult& message);

enum class ReceiveEnd {
    Continue, // read the next message
    Closed,   // the client was closed on the way out: read nothing more, say nothing
};

// One turn of the loop: read, reconnect after a failed read, handle. Gives the
// failure of a reconnection, after which the loop must end the process.
std::variant<ReceiveEnd, app::Failure> receiveOnce(HandlerContext& context);

// Runs until the process ends: a failed reconnection ends it with status 1. Once
// the client has been closed (the window went) it returns without a word.
void receiveLoop(HandlerContext context);

// The PIN dialog's callback: sends the PIN (typed, possibly empty) when one
// is pending, whichever button closed the dialog.
void onPinSubmitted(bool answer, std::atomic<bool>& pinPending, TextCell& channelId,
                    toolkit::Entry& pinEntry, app::Client& client);

} // namespace gui
