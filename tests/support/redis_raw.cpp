/*
 * Sends single commands to a redis-server over one blocking connection and reads facts out of the
 * text replies. Everything goes through run(), from the AUTH in the constructor to the CLIENT and
 * INFO queries, which search the reply text for a name or field. The waiting methods poll INFO
 * until a condition holds or the time is up.
 */
#include "support/redis_raw.hpp"

#include "relay/cluster/redis_reply.hpp"

#include <hiredis/hiredis.h>
#include <stdexcept>
#include <thread>

namespace testsupport {

RedisRaw::RedisRaw(const RedisServer& server, const std::string& password)
    : context_(redisConnect("127.0.0.1", server.port())) {
    if (context_ == nullptr || context_->err != 0) {
        // Copied before redisFree, since errstr lives inside the context. The context must be
        // freed by hand because the destructor does not run when a constructor throws.
        const std::string why = context_ ? context_->errstr : "no context";
        redisFree(context_);
        throw std::runtime_error("cannot connect to redis-server: " + why);
    }
    if (!password.empty() &&
        run({"AUTH", password}).type != relay::cluster::RedisReply::Type::status) {
        redisFree(context_);
        throw std::runtime_error("AUTH refused");
    }
}

RedisRaw::~RedisRaw() {
    redisFree(context_);
}

relay::cluster::RedisReply RedisRaw::run(const std::vector<std::string>& args) {
    std::vector<const char*> pointers;
    std::vector<std::size_t> sizes;
    // The pointers refer into `args`; the separate sizes let an argument contain zero bytes.
    for (const auto& a : args) {
        pointers.push_back(a.data());
        sizes.push_back(a.size());
    }
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
        static_cast<redisReply*>(redisCommandArgv(context_, static_cast<int>(args.size()),
                                                  pointers.data(), sizes.data())),
        &freeReplyObject);
    if (!reply)
        throw std::runtime_error("redis-server did not answer");
    return relay::cluster::copyReply(*reply);
}

bool RedisRaw::killClientNamed(const std::string& name) {
    // One line per connection: "id=7 addr=... name=ferrovane-n1-events ...".
    const auto list = run({"CLIENT", "LIST"}).text;
    // The spaces on both sides make the match exact: "n1" does not find "n10".
    const auto at = list.find(" name=" + name + " ");
    if (at == std::string::npos)
        return false;
    const auto line = list.rfind('\n', at) + 1; // 0 for the first line
    // Skips the three characters of "id=". For "id=7 addr=..." on the first line, the space is at
    // 4, so the length is 4 - 0 - 3 = 1 and the id is "7".
    const auto id = list.substr(line + 3, list.find(' ', line) - line - 3);
    return run({"CLIENT", "KILL", "ID", id}).integer == 1;
}

long long RedisRaw::info(const std::string& section, const std::string& field) {
    const auto text = run({"INFO", section}).text;
    const auto at = text.find(field + ":");
    // stoll stops at the line end, so "blocked_clients:3" yields 3; the field's value must start
    // with a number, or it throws.
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + field.size() + 1));
}

bool RedisRaw::waitInfo(const std::string& section, const std::string& field, long long value) {
    // A missing field reads as -1, so for a `value` of 0 or more the wait goes on until it
    // appears.
    return waitInfoUntil(section, field, [&](long long v) { return v >= value; });
}

// Also sleeps 10 ms when time is left; the loop in waitInfoUntil has no other pause.
bool RedisRaw::waitedTooLong(std::chrono::steady_clock::time_point deadline) const {
    if (std::chrono::steady_clock::now() > deadline)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return false;
}

} // namespace testsupport
