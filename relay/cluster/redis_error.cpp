/*
 * Gives RedisError values a category and texts, so that they travel as std::error_code like system
 * errors.
 */
#include "relay/cluster/redis.hpp"

#include <string>

namespace relay::cluster {

namespace {

class RedisCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "redis"; }
    // The switch has no default, so a compiler can warn of an enumerator left out; other values
    // reach the last line.
    std::string message(int value) const override {
        switch (static_cast<RedisError>(value)) {
        case RedisError::unavailable:
            return "redis unavailable";
        case RedisError::timed_out:
            return "redis command timed out";
        case RedisError::disconnected:
            return "redis connection lost";
        case RedisError::reply_error:
            return "redis error reply";
        case RedisError::stopped:
            return "redis client stopped";
        case RedisError::overloaded:
            return "too many redis commands outstanding";
        }
        return "unknown redis error " + std::to_string(value);
    }
};

} // namespace

const std::error_category& redisCategory() {
    // Categories are compared by address, so every code must refer to this one object.
    static const RedisCategory category;
    return category;
}

std::error_code make_error_code(RedisError e) {
    return {static_cast<int>(e), redisCategory()};
}

} // namespace relay::cluster
