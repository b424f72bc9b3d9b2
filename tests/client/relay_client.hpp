// A Client connected to a relay started for the test.
#pragma once

#include "app/client.hpp"
#include "app/url.hpp"
#include "support/relay_process.hpp"

#include <memory>
#include <stdexcept>

namespace clienttest {

inline std::unique_ptr<app::Client> connected(const testsupport::RelayProcess& relay) {
    auto client = app::NewClient(app::endpointUrl(relay.endpoint()));
    if (auto failure = client->InitWebSocket())
        throw std::runtime_error("cannot connect to the relay: " + failure.message());
    return client;
}

} // namespace clienttest
