// hiredis replies copied into RedisReply, so that they outlive hiredis's object.
#pragma once

#include "relay/cluster/redis.hpp"

struct redisReply;

namespace relay::cluster {

RedisReply copyReply(const redisReply& reply);

} // namespace relay::cluster
