/*
 * Ties the key agreement's steps to relay messages and to the row under the entries.
 * startKeyAgreement sends our commitment, onPeerCommit answers the peer's with our key, and
 * onPeerKey reports the outcome; state.e2e decides whether a message is in turn.
 */
#include "key_exchange.hpp"

#include "app/console.hpp"
#include "app/protocol.hpp"

namespace gui {

namespace {

// Transfers and the channel line share one bar, so its text tells them apart; the encrypted line
// is matched by prefix because the safety code follows it.
bool showsChannelLine(const toolkit::ProgressBar& bar) {
    return bar.text() == kPlainText || bar.text().starts_with(kEncryptedText);
}

} // namespace

void showChannelRow(const HandlerContext& context, bool keepTransfer) {
    auto& bar = *context.widgets.transferBar;
    if (keepTransfer && bar.visible() && !showsChannelLine(bar))
        return;
    if (const auto text = context.state.e2e.rowText(); !text.empty())
        bar.show(text, std::nullopt);
    else
        bar.hide();
}

void becomePlain(const HandlerContext& context) {
    if (context.state.e2e.makePlain())
        app::consoleLine(kPlainText);
    showChannelRow(context, true);
}

void startKeyAgreement(const HandlerContext& context) {
    auto& [client, state, widgets] = context;
    // Comes before the relay check: a Plain phase left by the last channel would make makePlain
    // return false, and the console would not hear about this one.
    state.e2e.reset(); // a channel starts afresh
    if (!client.announcesEndToEnd())
        return becomePlain(context);
    std::error_code error;
    const auto commitment = state.e2e.begin(error);
    if (!commitment) {
        app::consoleLine("End-to-end key agreement failed: ", error.message());
        return becomePlain(context);
    }
    showChannelRow(context, true);
    (void)client.WriteMessage(app::composeE2eCommit(state.channelId.get(), *commitment));
}

void onPeerCommit(const HandlerContext& context, std::string_view commitment) {
    auto& [client, state, widgets] = context;
    if (const auto key = state.e2e.peerCommitted(commitment))
        (void)client.WriteMessage(app::composeE2eKey(state.channelId.get(), *key));
}

void onPeerKey(const HandlerContext& context, std::string_view key) {
    auto& state = context.state;
    std::error_code error;
    if (!state.e2e.peerKey(state.channelId.get(), key, error))
        return; // no agreement waits for a key
    if (error) {
        app::consoleLine("End-to-end key agreement failed: ", error.message());
        // Printed here because peerKey has already made the phase Plain, so becomePlain would find
        // no change and skip the line.
        app::consoleLine(kPlainText);
    } else {
        app::consoleLine(std::string(kEncryptedText) + state.e2e.safetyCodeText());
    }
    showChannelRow(context, true);
}

} // namespace gui
