/*
 * Copies a hiredis reply into a RedisReply, recursing into arrays.
 */
#include "relay/cluster/redis_reply.hpp"

#include <hiredis/hiredis.h>

namespace relay::cluster {

RedisReply copyReply(const redisReply& reply) {
    RedisReply out;
    switch (reply.type) {
    case REDIS_REPLY_INTEGER:
        out.type = RedisReply::Type::integer;
        out.integer = reply.integer;
        break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
        out.type = reply.type == REDIS_REPLY_STRING   ? RedisReply::Type::string
                   : reply.type == REDIS_REPLY_STATUS ? RedisReply::Type::status
                                                      : RedisReply::Type::error;
        // Copied by length, so text with zero bytes inside stays whole.
        if (reply.str != nullptr)
            out.text.assign(reply.str, reply.len);
        break;
    case REDIS_REPLY_ARRAY:
        out.type = RedisReply::Type::array;
        out.elements.reserve(reply.elements);
        // A null element becomes a default RedisReply, which keeps the later ones at their index.
        for (std::size_t i = 0; i < reply.elements; ++i)
            out.elements.push_back(reply.element[i] != nullptr ? copyReply(*reply.element[i])
                                                               : RedisReply{});
        break;
    // Any type not listed above also ends here and gives a default RedisReply.
    default: // REDIS_REPLY_NIL
        break;
    }
    return out;
}

} // namespace relay::cluster
