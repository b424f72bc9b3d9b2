// A Redis client for the relay's cluster mode: hiredis's asynchronous API driven
// by Asio, on one strand. Two connections to one server: one for commands and
// scripts, one that reads the node's event stream. Both reconnect on their own
// after a loss, forever, a fixed delay apart; while either is down the client
// counts as down and every command fails at once with `unavailable`, so callers
// never wait on a server that is not there. A command with no answer within the
// timeout fails with `timed_out` and the connection is dropped and made again: an
// answer that arrives late is never taken for a later command's. Commands beyond
// `maxOutstanding` fail at once with `overloaded`, so a server that stalls never
// makes the client hold more than that many.
//
// The stream is read from the entry after the last one handed over, also after a
// reconnection, so no entry written meanwhile is missed; on the first connection
// the client starts after the stream's newest entry.
//
// Every callback runs on the client's strand, never inside hiredis, so a callback
// may call any method. Replies are copied out of hiredis before the callback, so
// they outlive the reply object.
//
// Dropping the last RedisClient reference stops it, as stop() does. After stop()
// nothing of it is left pending, so the io_context can run out; stop or drop it
// before the io_context is destroyed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace relay::cluster {

enum class RedisError {
    unavailable = 1, // not connected (yet, or any more)
    timed_out,       // no answer in time; the connection is made again
    disconnected,    // the connection was lost with the command outstanding
    reply_error,     // the server answered with an error (its text in Reply::text)
    stopped,         // the client was stopped
    overloaded,      // too many commands outstanding already
};
const std::error_category& redisCategory();
std::error_code make_error_code(RedisError e);

struct RedisReply {
    enum class Type { nil, integer, string, array, status, error };
    Type type = Type::nil;
    long long integer = 0;
    std::string text; // string, status and error replies
    std::vector<RedisReply> elements;
};

// Where the server is: "redis://[:PASSWORD@]HOST[:PORT][/DB]" (port 6379, db 0 by
// default; HOST may be a bracketed IPv6 address) or "unix:PATH" (absolute, also as
// "unix:///PATH"; no password or db then). PASSWORD is percent-decoded, and may
// hold ':', '@' and '/' as they are: the last '@' ends it. The scheme's case does
// not matter; user names, "rediss://" (TLS) and query strings are refused.
struct RedisAddress {
    std::string host; // empty for a Unix socket
    std::uint16_t port = 6379;
    std::string socketPath;
    std::string password; // sent with AUTH, never logged
    unsigned database = 0;
    // The address without the password, for log lines.
    std::string display() const;
};
// The address, or the text of what is wrong with `url`.
std::optional<RedisAddress> parseRedisUrl(std::string_view url, std::string& error);

// A Lua script run with EVALSHA, loaded again with EVAL when the server has
// forgotten it (NOSCRIPT, after a restart). Copies share the one source text.
struct RedisScript {
    explicit RedisScript(std::string source);
    std::shared_ptr<const std::string> source;
    std::string sha1; // lower-case hex
};

class RedisClient : public std::enable_shared_from_this<RedisClient> {
public:
    struct Settings {
        RedisAddress address;
        // Also the limit for a connect and for each step of AUTH and SELECT; a read
        // of the stream waits half as long for an entry before it asks again.
        std::chrono::milliseconds commandTimeout{2000};
        std::chrono::milliseconds reconnectDelay{500};
        std::size_t maxOutstanding = 4096; // commands waiting for their answers
        // Given, the connections are named "<name>-commands" and "<name>-events"
        // in the server's CLIENT LIST.
        std::string name{};
    };
    using ReplyHandler = std::function<void(std::error_code, RedisReply)>;
    // One entry of the stream: its ID and its fields and values, alternating.
    using EntryHandler =
        std::function<void(const std::string& id, const std::vector<std::string>&)>;
    // Up: both connections made, authenticated, on their database, and the stream's
    // reader in place. Down: either lost. Called once per change; `why` says what
    // happened.
    using StateHandler = std::function<void(bool up, const std::string& why)>;

    static std::shared_ptr<RedisClient> create(const boost::asio::any_io_executor& executor,
                                               Settings settings);
    // Stops the client, as stop() does.
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Set before start().
    void onState(StateHandler handler);
    // The stream the second connection reads, and who gets its entries, in order.
    void readStream(std::string key, EntryHandler handler);

    // Connects, and keeps connecting. Any thread; once only.
    void start();
    // Drops both connections and ends every timer; outstanding commands fail with
    // `stopped`, and so does every later one. A client that was up reports down
    // ("stopped"). Final: start() does nothing after it. Any thread.
    void stop();
    // Whether the client is up, as last reported. Any thread.
    bool up() const;

    // One command, its arguments binary-safe. Any thread; the handler runs on the
    // client's strand. An error reply comes as `reply_error` with the reply.
    void command(std::vector<std::string> args, ReplyHandler handler);
    // EVALSHA of the script with its keys and arguments (EVAL after NOSCRIPT). The
    // arguments are held once, and the script's source only when it is sent.
    void eval(const RedisScript& script, std::vector<std::string> keys,
              std::vector<std::string> args, ReplyHandler handler);

    // The strand every callback runs on.
    boost::asio::any_io_executor executor() const;

private:
    struct Impl;
    explicit RedisClient(std::shared_ptr<Impl> impl);
    // Shared with the client's own handlers, which keep it while they run.
    std::shared_ptr<Impl> impl_;
};

} // namespace relay::cluster

template <> struct std::is_error_code_enum<relay::cluster::RedisError> : std::true_type {};
