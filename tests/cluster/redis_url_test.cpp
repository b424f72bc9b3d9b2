// The Redis client's pure parts: addresses from URLs, script names, error texts.
#include "relay/cluster/redis.hpp"

#include <gtest/gtest.h>

namespace {

using relay::cluster::parseRedisUrl;

// A URL and what must come of it. For a socket, host is empty and port keeps its default, 6379.
struct GoodUrl {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string socketPath;
    std::string password;
    unsigned database;
    std::string display;
};

TEST(RedisUrl, readsEveryPartOfAGoodUrl) {
    // The scheme is read in any case while the host keeps its own. The last '@' ends the password:
    // in ":a:b@c/d@h:1/2" it is "a:b@c/d" and the host is "h". IPv6 brackets are left out of host
    // and put back by display(), which also fills in the default port and database but shows a
    // socket by its path alone.
    const GoodUrl cases[] = {
        {"redis://localhost", "localhost", 6379, "", "", 0, "redis://localhost:6379/0"},
        {"redis://10.0.0.7:7000", "10.0.0.7", 7000, "", "", 0, "redis://10.0.0.7:7000/0"},
        {"REDIS://Cache-1.example.org:1/", "Cache-1.example.org", 1, "", "", 0,
         "redis://Cache-1.example.org:1/0"},
        {"redis://h:65535/15", "h", 65535, "", "", 15, "redis://h:65535/15"},
        {"redis://h/2147483647", "h", 6379, "", "", 2147483647, "redis://h:6379/2147483647"},
        {"redis://[::1]", "::1", 6379, "", "", 0, "redis://[::1]:6379/0"},
        {"redis://[2001:db8::2]:6380/3", "2001:db8::2", 6380, "", "", 3,
         "redis://[2001:db8::2]:6380/3"},
        {"redis://:pw@h", "h", 6379, "", "pw", 0, "redis://h:6379/0"},
        // ':' '@' and '/' in a password, raw or percent-encoded.
        {"redis://:a:b@c/d@h:1/2", "h", 1, "", "a:b@c/d", 2, "redis://h:1/2"},
        {"redis://:%40%3a%2F%25@h", "h", 6379, "", "@:/%", 0, "redis://h:6379/0"},
        {"unix:/run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", "", 0,
         "unix:/run/redis/redis.sock"},
        {"unix:///tmp/r.sock", "", 6379, "/tmp/r.sock", "", 0, "unix:/tmp/r.sock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string error;
        const auto a = parseRedisUrl(c.url, error);
        // Ends the test on a refusal, since the lines below read through the optional.
        ASSERT_TRUE(a) << error;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->socketPath, c.socketPath);
        EXPECT_EQ(a->password, c.password);
        EXPECT_EQ(a->database, c.database);
        EXPECT_EQ(a->display(), c.display);
    }
}

TEST(RedisUrl, refusesBadUrlsSayingWhy) {
    // The limits are tried from just outside: port 65536 where 65535 is good, database 2147483648
    // where 2147483647 is. Without an '@', ":6379" is a port with no host before it and not a
    // password. A bare IPv6 address is refused because its colons can't be told from the one
    // before a port. The socket path of 200 characters is absolute but too long for a Unix socket
    // address.
    const std::pair<std::string, std::string> cases[] = {
        {"", "expected redis://"},
        {"localhost:6379", "expected redis://"},
        {"http://localhost", "expected redis://"},
        {"rediss://localhost", "TLS"},
        {"redis://", "missing host"},
        {"redis://:6379", "missing host"},
        {"redis://:pw@", "missing host"},
        {"redis://:pw@/0", "missing host"},
        {"redis://h:", "bad port"},
        {"redis://h:0", "bad port"},
        {"redis://h:65536", "bad port"},
        {"redis://h:+80", "bad port"},
        {"redis://h:80x", "bad port"},
        {"redis://h:99999999999999999999", "bad port"},
        {"redis://h/x", "bad database"},
        {"redis://h/-1", "bad database"},
        {"redis://h/1/2", "bad database"},
        {"redis://h/1?timeout=3", "bad database"},
        {"redis://h/2147483648", "bad database"},
        {"redis://::1", "between '['"},
        {"redis://fe80::1:6379", "between '['"},
        {"redis://[::1", "unclosed"},
        {"redis://[::1]x", "after the host"},
        {"redis://[example.org]", "not an IPv6"},
        {"redis://h o", "bad host"},
        {"redis://user:pw@h", "user name"},
        {"redis://pw@h", "user name"},
        {"redis://:@h", "empty password"},
        {"redis://:%4@h", "percent"},
        {"redis://:%zz@h", "percent"},
        {"unix:relative.sock", "absolute"},
        {"unix:", "absolute"},
        {"unix:/" + std::string(200, 'x'), "not usable"},
    };
    for (const auto& [url, why] : cases) {
        SCOPED_TRACE(url);
        std::string error;
        EXPECT_FALSE(parseRedisUrl(url, error));
        // Looks for a fragment only, so the messages can be reworded around it.
        EXPECT_NE(error.find(why), std::string::npos) << error;
    }
}

TEST(RedisUrl, neverShowsThePassword) {
    std::string error;
    const auto a = parseRedisUrl("redis://:hunter2@h:1/4", error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->display().find("hunter2"), std::string::npos);
}

TEST(RedisScript, isNamedByTheSha1OfItsSource) {
    // The name must be the 40 lowercase hex digits that EVALSHA takes. Were it to differ from the
    // server's own hash, each run would miss the cached script and send the source again.
    EXPECT_EQ(relay::cluster::RedisScript("return 1").sha1,
              "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
    EXPECT_EQ(relay::cluster::RedisScript("").sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(RedisError, hasAMessageForEachCode) {
    using relay::cluster::RedisError;
    for (auto e : {RedisError::unavailable, RedisError::timed_out, RedisError::disconnected,
                   RedisError::reply_error, RedisError::stopped}) {
        // The enum converts to std::error_code by itself, which is what lets the client's tests
        // compare ec with a RedisError directly.
        const std::error_code ec = e;
        // Error categories are compared by address, so redisCategory() must return the same object
        // each time.
        EXPECT_EQ(&ec.category(), &relay::cluster::redisCategory());
        EXPECT_FALSE(ec.message().empty());
        // The word "unknown" would mean that a code has no text of its own.
        EXPECT_EQ(ec.message().find("unknown"), std::string::npos) << ec.message();
    }
}

} // namespace
