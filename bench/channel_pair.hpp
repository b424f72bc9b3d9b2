// Two real clients (app::Client, as the desktop client connects) in one
// channel: the creator on one endpoint, the joiner on another, joined with the
// PIN the creator was shown.
#pragma once

#include "app/client.hpp"
#include "client_watchdog.hpp"

#include <memory>
#include <string>

namespace benchsupport {

struct ChannelPair {
    std::shared_ptr<app::Client> creator, joiner;
    std::string id;
};

// Throws std::runtime_error when a step fails; the clients are watched by
// `watchdog` before anything is awaited.
ChannelPair openChannel(const std::string& creatorEndpoint, const std::string& joinerEndpoint,
                        ClientWatchdog& watchdog);

} // namespace benchsupport
