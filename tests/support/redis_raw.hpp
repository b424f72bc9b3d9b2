// A plain blocking hiredis connection to a test's redis-server, to look at and
// change what the server holds from outside the program under test.
#pragma once

#include "relay/cluster/redis.hpp"
#include "support/redis_server.hpp"

#include <memory>
#include <string>
#include <vector>

struct redisContext;

namespace testsupport {

class RedisRaw {
public:
    // Throws when it cannot connect or AUTH is refused.
    explicit RedisRaw(const RedisServer& server, const std::string& password = "");
    ~RedisRaw();
    RedisRaw(const RedisRaw&) = delete;
    RedisRaw& operator=(const RedisRaw&) = delete;

    // One command, its arguments binary-safe; throws when the server does not answer.
    relay::cluster::RedisReply run(const std::vector<std::string>& args);
    // Kills the connection that named itself `name` (CLIENT SETNAME); whether
    // there was one.
    bool killClientNamed(const std::string& name);
    // A number from INFO, e.g. info("clients", "blocked_clients"); -1 when missing.
    long long info(const std::string& section, const std::string& field);
    // Waits (up to a minute) until INFO's field is at least `value`.
    bool waitInfo(const std::string& section, const std::string& field, long long value);
    template <typename Accept>
    bool waitInfoUntil(const std::string& section, const std::string& field, Accept accept);

private:
    bool waitedTooLong(std::chrono::steady_clock::time_point deadline) const;
    redisContext* context_ = nullptr;
};

template <typename Accept>
bool RedisRaw::waitInfoUntil(const std::string& section, const std::string& field, Accept accept) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!accept(info(section, field))) {
        if (waitedTooLong(deadline))
            return false;
    }
    return true;
}

} // namespace testsupport
