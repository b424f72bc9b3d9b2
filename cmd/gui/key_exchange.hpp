// The handlers of the end-to-end key agreement ("Joined" starts it, the peer's
// "E2eCommit " and "E2eKey " carry it on) and the row under the entries at rest,
// which says whether the channel is end-to-end encrypted.
#pragma once

#include "handler_context.hpp"

#include <string_view>

namespace gui {

// The row under the entries when it shows no transfer: the channel's end-to-end
// line once it is known, else nothing. `keepTransfer`: a transfer's progress or
// digest that the row shows stays (the agreement's news waits for it to go).
void showChannelRow(const HandlerContext& context, bool keepTransfer = false);

// "Joined": commits to a fresh key when the relay announced the extension; else the
// channel is plain at once.
void startKeyAgreement(const HandlerContext& context);
void onPeerCommit(const HandlerContext& context, std::string_view commitment);
void onPeerKey(const HandlerContext& context, std::string_view key);

// The channel moves files the relay can read from now on; said once on the console.
void becomePlain(const HandlerContext& context);

} // namespace gui
