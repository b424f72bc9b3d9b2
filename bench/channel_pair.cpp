/*
 * Builds a joined channel by playing both sides of the handshake on one thread. Each reply is
 * awaited before the next message goes out, because later steps need what earlier ones return: the
 * join needs the ID from "Created ", and the PIN comes from the creator's "AskJoin ".
 */
#include "channel_pair.hpp"

#include "app/protocol.hpp"
#include "relay_transfer.hpp"

#include <stdexcept>

namespace benchsupport {

namespace {

std::shared_ptr<app::Client> connect(const std::string& endpoint, ClientWatchdog& watchdog) {
    std::shared_ptr<app::Client> c = app::NewClient(app::endpointUrl(endpoint));
    // Watched before the connection is opened, so the watchdog already holds the client if opening
    // it stalls.
    watchdog.watch(c);
    if (auto failure = c->InitWebSocket())
        throw std::runtime_error("cannot connect to " + endpoint + ": " + failure.message());
    return c;
}

} // namespace

ChannelPair openChannel(const std::string& creatorEndpoint, const std::string& joinerEndpoint,
                        ClientWatchdog& watchdog) {
    ChannelPair p;
    p.creator = connect(creatorEndpoint, watchdog);
    p.joiner = connect(joinerEndpoint, watchdog);
    p.creator->WriteMessage(app::composeCreateShortId());
    p.id = app::createdChannelId(expectMessage(*p.creator, "Created "));
    p.joiner->WriteMessage(app::composeJoinId(p.id));
    expectMessage(*p.joiner, "AskPin");
    const auto ask = app::parseAskJoin(expectMessage(*p.creator, "AskJoin "));
    if (!ask)
        throw std::runtime_error("AskJoin without a PIN");
    p.joiner->WriteMessage(app::composePin(p.id, ask->pin));
    // Both sides are awaited, so neither "Joined" is left unread for the caller.
    expectMessage(*p.creator, "Joined");
    expectMessage(*p.joiner, "Joined");
    return p;
}

} // namespace benchsupport
