// The one script that changes the cluster's channels (channels.lua), with the
// protocol's fixed messages defined ahead of it from messages.hpp.
#pragma once

#include "relay/cluster/redis.hpp"

namespace relay::cluster {

const RedisScript& channelScript();

} // namespace relay::cluster
