// The Redis client against a real redis-server on loopback: commands, scripts,
// the stream it reads, and what it does when the server goes, hangs, or refuses it.
#include "relay/cluster/redis.hpp"
#include "relay/cluster/redis_reply.hpp"
#include "support/loopback_port.hpp"
#include "support/redis_raw.hpp"
#include "support/redis_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using relay::cluster::RedisClient;
using relay::cluster::RedisError;
using relay::cluster::RedisReply;
using relay::cluster::RedisScript;
using testsupport::RedisServer;

// How long a test waits for anything before it fails; never a measure of speed.
constexpr auto kLimit = 60s;

// GTEST_SKIP returns from the function it stands in, so this belongs at the top of a test body,
// before a RedisServer is made; in a helper it would leave only the helper.
#define SKIP_WITHOUT_REDIS()                                                                       \
    if (!RedisServer::available())                                                                 \
    GTEST_SKIP() << "redis-server is not installed"

// An io_context run by two threads, so that the strand has real work to do.
class Loop {
public:
    // The threads start in the constructor's body, when each member is already initialised, those
    // declared after threads_ included. By then work_ holds the context open, so run() does not
    // return for lack of handlers.
    Loop() {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] {
                io.run();
                // A thread can't be joined with a time limit, so each one counts itself out under
                // the mutex and finish() waits on the count instead.
                std::lock_guard lock(mutex_);
                ++finished_;
                done_.notify_all();
            });
    }
    // Tests declare the Loop before its client, so the client is stopped and gone by the time this
    // runs. If work is still left after kLimit, the test fails, and io.stop() makes run() return
    // all the same so that the joins can't hang.
    ~Loop() {
        if (!finish()) {
            ADD_FAILURE() << "the io_context did not run out";
            io.stop();
        }
        for (auto& t : threads_)
            t.join();
    }
    // Lets run() return once nothing is left to do; whether it did.
    bool finish() {
        // A test may call finish() itself and the destructor then calls it again. Resetting an
        // empty guard does nothing and finished_ stays at 2, so the second call returns at once.
        work_.reset();
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, kLimit, [&] { return finished_ == threads_.size(); });
    }

    boost::asio::io_context io;

private:
    // Built from io, so it has to stay declared after it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(io);
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t finished_ = 0;
};

// What handlers running on the client's strand hand to the test thread.
template <typename T> class Recorder {
public:
    void add(T value) {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(value));
        changed_.notify_all();
    }
    // Counts from the start of the test, since nothing is ever removed: after three reports,
    // waitFor(2) is true at once. False means that kLimit passed first.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return seen_.size() >= count; });
    }
    // A copy made under the lock, so the test can look through it while handlers go on adding.
    std::vector<T> all() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> seen_;
};

struct State {
    bool up;
    std::string why;
};
using Message = std::pair<std::string, std::string>;

// Keeps only the order of ups and downs, for tests in which the reasons may vary.
std::vector<bool> ups(const std::vector<State>& states) {
    std::vector<bool> out;
    for (const auto& s : states)
        out.push_back(s.up);
    return out;
}

struct Result {
    std::error_code ec;
    RedisReply reply;
};

// A command's outcome, to be taken later.
std::future<Result> sendCommand(RedisClient& client, std::vector<std::string> args) {
    // Shared with the handler, because this function returns before the outcome is there. A
    // handler called twice would throw from set_value, and one dropped uncalled would leave a
    // broken promise that get() throws on, so these tests also rely on exactly one call for each
    // command.
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    client.command(std::move(args), [promise](std::error_code ec, RedisReply reply) {
        promise->set_value({ec, std::move(reply)});
    });
    return future;
}

// Throws when the time is up, which gtest reports as a failure of the test. kLimit lies above the
// 2 s to 20 s command timeouts used here and far below the 1 h ones, so a 1 h timeout can't be
// what produced an outcome. A future can be taken only once.
Result take(std::future<Result>& future) {
    if (future.wait_for(kLimit) != std::future_status::ready)
        throw std::runtime_error("no outcome for a command");
    return future.get();
}

// Blocks the calling thread until the handler has run on the loop, so it is for the test thread
// and not for a handler.
Result run(RedisClient& client, std::vector<std::string> args) {
    auto future = sendCommand(client, std::move(args));
    return take(future);
}

// As run(), but through eval(), which may need more than one round trip before its handler is
// called.
Result runEval(RedisClient& client, const RedisScript& script, std::vector<std::string> keys,
               std::vector<std::string> args) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    client.eval(script, std::move(keys), std::move(args),
                [promise](std::error_code ec, RedisReply reply) {
                    promise->set_value({ec, std::move(reply)});
                });
    return take(future);
}

// Tests fill this by position, as in {url, 2s, 1s, "events"}, so the order of the fields is part
// of its use.
struct ClientSetup {
    std::string url;
    std::chrono::milliseconds commandTimeout = 10s;
    std::chrono::milliseconds reconnectDelay = 50ms;
    std::string stream{}; // none when empty
    std::size_t maxOutstanding = 4096;
};

// A started client that reports into the recorders, which its handlers share so
// that a late report never finds them gone.
class TestClient {
public:
    // Both handlers are set before start(), so the first report and the first entry can't arrive
    // with nobody listening.
    TestClient(Loop& loop, const ClientSetup& setup) {
        std::string error;
        auto address = relay::cluster::parseRedisUrl(setup.url, error);
        if (!address)
            throw std::runtime_error("bad URL " + setup.url + ": " + error);
        // The last argument is the name the connections go by on the server: with "test", the
        // stream's reader appears there as "test-events", and one test finds it by that name to
        // kill it.
        client = RedisClient::create(
            loop.io.get_executor(),
            {*address, setup.commandTimeout, setup.reconnectDelay, setup.maxOutstanding, "test"});
        // Captures the shared pointer and not this, so a report that comes after the TestClient is
        // gone still has a recorder to write to.
        client->onState([states = states](bool up, const std::string& why) {
            states->add({up, why});
        });
        if (!setup.stream.empty())
            client->readStream(
                setup.stream,
                [messages = messages](const std::string&, const std::vector<std::string>& fields) {
                    messages->add({fields.at(0), fields.at(1)});
                });
        client->start();
    }
    // Stopping here is what lets the Loop, destroyed later, run out of work. The pointer is null
    // when a test has already dropped the client itself.
    ~TestClient() {
        if (client)
            client->stop();
    }
    // A copy would share the client, and the first of the two to be destroyed would stop it for
    // the other.
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    RedisClient& operator*() { return *client; }

    // Whether the n-th report says up; none when it does not come.
    std::optional<bool> upAt(std::size_t n) {
        // n counts from 1. An empty optional equals neither true nor false, so a report that never
        // comes fails a comparison with either.
        if (!states->waitFor(n))
            return std::nullopt;
        return states->all()[n - 1].up;
    }
    // On a timeout this gives an empty text, in which no expected reason is found.
    std::string whyAt(std::size_t n) { return states->waitFor(n) ? states->all()[n - 1].why : ""; }

    std::shared_ptr<Recorder<State>> states = std::make_shared<Recorder<State>>();
    // The first field and its value of each stream entry read.
    std::shared_ptr<Recorder<Message>> messages = std::make_shared<Recorder<Message>>();
    std::shared_ptr<RedisClient> client;
};

using Raw = testsupport::RedisRaw;

TEST(RedisClient, commandsRoundTripWithBinarySafeArguments) {
    SKIP_WITHOUT_REDIS();
    RedisServer server;
    Raw raw(server);
    Loop loop;
    TestClient client(loop, {server.url()});
    // Waiting for the first report matters: a command sent before the client is up fails as
    // unavailable.
    ASSERT_EQ(client.upAt(1), true);
    EXPECT_TRUE(client.client->up());
    EXPECT_NE(client.whyAt(1).find(std::to_string(server.port())), std::string::npos);

    // The lengths are given because a string built from a bare literal ends at its first NUL. The
    // value also holds "$3" between line ends, which looks like the head of a bulk string in the
    // Redis protocol, so a client that searched for delimiters instead of counting bytes would
    // split it.
    const std::string key("k\0\r\nkey", 7);
    const std::string value("a\0b\r\n$3\r\nc\r\n\0", 13);
    using T = RedisReply::Type;
    struct Case {
        std::vector<std::string> args;
        std::error_code ec;
        T type;
        std::string text;
        long long integer = 0;
        std::size_t elements = 0;
    };
    // The rows run in order and build on each other: GET and STRLEN need the SET, and INCR is
    // refused because RPUSH has made "list" a list. A missing key gives nil for GET but an array
    // of no elements for LRANGE. An error from the server sets ec and still hands over its reply.
    const Case cases[] = {
        {{"SET", key, value}, {}, T::status, "OK"},
        {{"GET", key}, {}, T::string, value},
        {{"STRLEN", key}, {}, T::integer, "", 13},
        {{"GET", "missing"}, {}, T::nil, ""},
        {{"RPUSH", "list", "", value}, {}, T::integer, "", 2},
        {{"LRANGE", "list", "0", "-1"}, {}, T::array, "", 0, 2},
        {{"LRANGE", "missing", "0", "-1"}, {}, T::array, "", 0, 0},
        {{"INCR", "list"}, RedisError::reply_error, T::error, "WRONGTYPE"},
        {{"NOSUCHCOMMAND", "x"}, RedisError::reply_error, T::error, "ERR unknown command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const auto r = run(*client, c.args);
        EXPECT_EQ(r.ec, c.ec);
        EXPECT_EQ(r.reply.type, c.type);
        // Only the start of an error is compared, since the rest of the wording is the server's
        // own.
        if (c.type == T::error)
            EXPECT_TRUE(r.reply.text.starts_with(c.text)) << r.reply.text;
        else
            EXPECT_EQ(r.reply.text, c.text);
        EXPECT_EQ(r.reply.integer, c.integer);
        EXPECT_EQ(r.reply.elements.size(), c.elements);
    }
    // The table checks just the number of elements; this looks at what they hold, the empty one
    // first.
    const auto list = run(*client, {"LRANGE", "list", "0", "-1"}).reply;
    ASSERT_EQ(list.elements.size(), 2u);
    EXPECT_EQ(list.elements[0].text, "");
    EXPECT_EQ(list.elements[1].text, value);
    // The bytes went over the wire as they were.
    EXPECT_EQ(raw.run({"GET", key}).text, value);
}

TEST(RedisClient, reachesTheServerByEveryFormOfAddress) {
    SKIP_WITHOUT_REDIS();
    RedisServer server;
    Raw raw(server);
    const std::pair<std::string, unsigned> cases[] = {
        {server.url(0), 0},
        {server.url(5), 5},
        {"redis://localhost:" + std::to_string(server.port()) + "/2", 2},
        {"unix:" + server.socketPath().string(), 0},
    };
    for (const auto& [url, database] : cases) {
        SCOPED_TRACE(url);
        Loop loop;
        // A stream of its own, whatever the clients before it left behind.
        TestClient client(loop, {url, 10s, 50ms, url});
        ASSERT_EQ(client.upAt(1), true);
        ASSERT_EQ(run(*client, {"SET", "where", url}).ec, std::error_code());
        // The raw connection moves to the database the URL names. With "/5", a client that ignored
        // the number would have written to database 0, and the GET here would find nothing.
        raw.run({"SELECT", std::to_string(database)});
        EXPECT_EQ(raw.run({"GET", "where"}).text, url);
        raw.run({"DEL", "where"});
        // Added in the selected database, so the entry arrives only if the stream's connection
        // selected that database too, not just the one for commands.
        raw.run({"XADD", url, "*", "e", "hello"});
        ASSERT_TRUE(client.messages->waitFor(1));
        EXPECT_EQ(client.messages->all()[0], Message("e", "hello"));
    }
}

// calls= of a command in INFO commandstats.
long long calls(Raw& raw, const std::string& command) {
    // A command not run since the last reset has no line in commandstats, hence the 0 below.
    const auto text = raw.run({"INFO", "commandstats"}).text;
    // The ":calls=" in the search keeps "eval" from matching the line of "evalsha". The 15 below
    // is the 8 characters of "cmdstat_" plus the 7 of ":calls="; stoll then reads up to the comma
    // after the number.
    const auto at = text.find("cmdstat_" + command + ":calls=");
    return at == std::string::npos ? 0 : std::stoll(text.substr(at + command.size() + 15));
}

TEST(RedisClient, evalRunsByShaAndLoadsTheScriptAgainAfterAFlush) {
    SKIP_WITHOUT_REDIS();
    RedisServer server;
    Raw raw(server);
    Loop loop;
    TestClient client(loop, {server.url()});
    ASSERT_EQ(client.upAt(1), true);

    const RedisScript script("redis.call('SET', KEYS[1], ARGV[1]) "
                             "return {KEYS[1], redis.call('STRLEN', KEYS[1])}");
    const std::string value("x\0y", 3);
    // Sets the call counts to zero, so that the table can state them outright.
    raw.run({"CONFIG", "RESETSTAT"});
    // The counts are running totals. Step one tries EVALSHA, is told the script is missing and
    // sends EVAL: 1 and 1. Step two adds one EVALSHA: 2 and 1. After the flush both happen again:
    // 3 and 2.
    struct Step {
        bool flushFirst;
        long long evalshaCalls, evalCalls;
    };
    // The first run and the one after SCRIPT FLUSH find no script and send its
    // source; the one between goes by its SHA-1 alone.
    const Step steps[] = {{false, 1, 1}, {false, 2, 1}, {true, 3, 2}};
    for (const auto& step : steps) {
        if (step.flushFirst)
            raw.run({"SCRIPT", "FLUSH"});
        const auto r = runEval(*client, script, {"key"}, {value});
        ASSERT_EQ(r.ec, std::error_code()) << r.reply.text;
        ASSERT_EQ(r.reply.elements.size(), 2u);
        EXPECT_EQ(r.reply.elements[0].text, "key");
        // STRLEN of "x\0y" is 3; an argument cut at its NUL would give 1.
        EXPECT_EQ(r.reply.elements[1].integer, 3);
        EXPECT_EQ(calls(raw, "evalsha"), step.evalshaCalls);
        EXPECT_EQ(calls(raw, "eval"), step.evalCalls);
        EXPECT_EQ(raw.run({"SCRIPT", "EXISTS", script.sha1}).elements.at(0).integer, 1);
    }

    // A script that fails is its caller's error, not another reload.
    const RedisScript broken("return redis.call('NOSUCHCOMMAND')");
    // The first run has to send the source and the second goes by SHA-1 alone. Both fail inside
    // the script, so the total of EVAL rises by just one, from 2 to 3.
    for (int i = 0; i < 2; ++i) {
        const auto r = runEval(*client, broken, {}, {});
        EXPECT_EQ(r.ec, RedisError::reply_error);
        EXPECT_EQ(r.reply.text.find("NOSCRIPT"), std::string::npos) << r.reply.text;
    }
    EXPECT_EQ(calls(raw, "eval"), 3);
}

TEST(RedisClient, theStreamIsReadInOrderFromWhereItEndedAtTheFirstConnection) {
    SKIP_WITHOUT_REDIS();
    RedisServer server;
    Raw raw(server);
    // Written before the client exists, so it must not be delivered; it is missing from sent, and
    // the comparison at the end would show it.
    raw.run({"XADD", "node.a", "*", "e", "from an earlier run"});
    Loop loop;
    TestClient client(loop, {server.url(), 10s, 50ms, "node.a"});
    ASSERT_EQ(client.upAt(1), true);

    // With the extra entry for node.b at every third i, 334 in all, 1334 commands may be in
    // flight, well under the default limit of 4096.
    constexpr int kCount = 1000;
    std::vector<Message> sent;
    std::vector<std::future<Result>> added;
    for (int i = 0; i < kCount; ++i) {
        sent.emplace_back("e", std::to_string(i) + std::string("\0\r\n", 3));
        added.push_back(sendCommand(*client, {"XADD", "node.a", "*", "e", sent.back().second}));
        if (i % 3 == 0)
            added.push_back(sendCommand(*client, {"XADD", "node.b", "*", "e", "not for us"}));
    }
    // Redis answers the commands of one connection in order, so once the last is answered the
    // earlier ones are too. The last is the node.b entry of i = 999, as 999 is divisible by 3.
    EXPECT_EQ(take(added.back()).ec, std::error_code());
    ASSERT_TRUE(client.messages->waitFor(kCount));
    // One comparison covers order, repeats, the bytes after each number, the older entry and those
    // of node.b.
    EXPECT_EQ(client.messages->all(), sent);
}

// Nothing written while the reader is away is lost, and nothing is read twice.
TEST(RedisClient, entriesWrittenWhileTheReaderIsAwayAreReadWhenItIsBack) {
    SKIP_WITHOUT_REDIS();
    RedisServer server;
    Raw raw(server);
    Loop loop;
    // The reconnect delay of 1 s holds the reader off long enough for two entries to be written
    // while it is away.
    TestClient client(loop, {server.url(), 2s, 1s, "events"});
    ASSERT_EQ(client.upAt(1), true);
    raw.run({"XADD", "events", "*", "e", "before"});
    // The reader has to be past "before" when its connection is cut; otherwise reading that entry
    // after the reconnect would not count as reading it twice.
    ASSERT_TRUE(client.messages->waitFor(1));

    ASSERT_TRUE(raw.killClientNamed("test-events"));
    raw.run({"XADD", "events", "*", "e", "while away 1"});
    raw.run({"XADD", "events", "*", "e", "while away 2"});
    // Losing the stream's connection alone is enough for the client to report down, though the one
    // for commands was not touched.
    ASSERT_EQ(client.upAt(2), false);
    EXPECT_NE(client.whyAt(2).find("events connection"), std::string::npos) << client.whyAt(2);
    ASSERT_EQ(client.upAt(3), true);
    raw.run({"XADD", "events", "*", "e", "after"});
    ASSERT_TRUE(client.messages->waitFor(4));
    EXPECT_EQ(client.messages->all(),
              (std::vector<Message>{
                  {"e", "before"}, {"e", "while away 1"}, {"e", "while away 2"}, {"e", "after"}}));
}

// A server that stalls holds at most maxOutstanding commands of the client's; the
// rest fail at once and the client stays connected.
TEST(RedisClient, commandsBeyondTheOutstandingLimitFailAtOnce) {
    SKIP_WITHOUT_REDIS();
    RedisServer server;
    Raw raw(server);
    Loop loop;
    // Four commands may be outstanding. The 20 s timeout outlasts the pause of 1.5 s, so the held
    // commands are answered late instead of timing out.
    TestClient client(loop, {server.url(), 20s, 50ms, "", 4});
    ASSERT_EQ(client.upAt(1), true);
    raw.run({"CLIENT", "PAUSE", "1500", "ALL"});
    std::vector<std::future<Result>> sent;
    for (int i = 0; i < 10; ++i)
        sent.push_back(sendCommand(*client, {"ECHO", std::to_string(i)}));
    for (int i = 0; i < 10; ++i) {
        const auto r = take(sent[i]);
        // Commands 0 to 3 fill the four places and get their own answers once the pause ends; 4 to
        // 9 are sent while those are still held and find no place.
        if (i < 4) {
            EXPECT_EQ(r.ec, std::error_code());
            EXPECT_EQ(r.reply.text, std::to_string(i));
        } else {
            EXPECT_EQ(r.ec, RedisError::overloaded);
        }
    }
    // The answers have freed the places, so a new command is accepted again.
    EXPECT_EQ(run(*client, {"ECHO", "again"}).reply.text, "again");
    // Still just the first report: being overloaded does not count as going down.
    EXPECT_EQ(client.states->all().size(), 1u);
}

TEST(RedisClient, commandsFailAtOnceWhileThereIsNoServer) {
    SKIP_WITHOUT_REDIS();
    const auto port = testsupport::freeLoopbackPort();
    Loop loop;
    // Timeouts too long to be the reason any outcome arrives within the test.
    TestClient client(loop, {"redis://127.0.0.1:" + std::to_string(port), 1h, 1h});
    EXPECT_EQ(run(*client, {"PING"}).ec, RedisError::unavailable);
    const RedisScript script("return 1");
    EXPECT_EQ(runEval(*client, script, {}, {}).ec, RedisError::unavailable);
    client.client->stop();
    // After stop() the code changes from unavailable to stopped, so a caller can tell a client
    // that may yet connect from one that won't.
    EXPECT_EQ(run(*client, {"PING"}).ec, RedisError::stopped);
    EXPECT_TRUE(client.states->all().empty());
    // The pending reconnect ended with stop().
    EXPECT_TRUE(loop.finish());
}

// Needs no server and so doesn't skip: without start(), a command has to fail by itself instead of
// waiting for a connection.
TEST(RedisClient, beforeStartCommandsAreUnavailable) {
    Loop loop;
    std::string error;
    auto client = RedisClient::create(loop.io.get_executor(),
                                      {*relay::cluster::parseRedisUrl("redis://h", error)});
    EXPECT_EQ(run(*client, {"PING"}).ec, RedisError::unavailable);
    EXPECT_FALSE(client->up());
}

TEST(RedisClient, comesBackAfterTheServerIsKilledAndRestarted) {
    SKIP_WITHOUT_REDIS();
    RedisServer server;
    Loop loop;
    TestClient client(loop, {server.url(), 1h, 50ms, "events"});
    ASSERT_EQ(client.upAt(1), true);
    {
        // The raw connection dies with the server, so it gets a scope of its own and a new one is
        // made after the restart.
        Raw raw(server);
        // A BLPOP with timeout 0 waits for ever, and the client's own timeout is 1 h, so only the
        // loss of the connection can end this command.
        auto blocked = sendCommand(*client, {"BLPOP", "never", "0"});
        // The stream's reader waits in XREAD as well.
        ASSERT_TRUE(raw.waitInfo("clients", "blocked_clients", 2));
        server.kill();
        EXPECT_EQ(take(blocked).ec, RedisError::disconnected);
    }
    ASSERT_EQ(client.upAt(2), false);
    EXPECT_FALSE(client.client->up());
    EXPECT_EQ(run(*client, {"PING"}).ec, RedisError::unavailable);

    server.restart();
    ASSERT_EQ(client.upAt(3), true);
    Raw raw(server);
    EXPECT_EQ(run(*client, {"SET", "after", "restart"}).reply.text, "OK");
    EXPECT_EQ(raw.run({"GET", "after"}).text, "restart");
    raw.run({"XADD", "events", "*", "e", "again"});
    ASSERT_TRUE(client.messages->waitFor(1));
    EXPECT_EQ(client.messages->all(), (std::vector<Message>{{"e", "again"}}));
    // Down and up once each, whichever connection noticed first, for all the
    // reconnects that failed while the server was gone.
    EXPECT_EQ(ups(client.states->all()), (std::vector<bool>{true, false, true}));
    EXPECT_NE(client.whyAt(2).find("connection: "), std::string::npos) << client.whyAt(2);
}

TEST(RedisClient, keepsItsDataOverACleanRestart) {
    SKIP_WITHOUT_REDIS();
    RedisServer server;
    // Tests the RedisServer helper and not the client. The temporary Raw closes at the end of this
    // statement, before the restart.
    Raw(server).run({"SET", "kept", "yes"});
    server.restart();
    EXPECT_EQ(Raw(server).run({"GET", "kept"}).text, "yes");
}

TEST(RedisClient, aCommandWithNoAnswerTimesOutAndTheConnectionIsMadeAgain) {
    SKIP_WITHOUT_REDIS();
    RedisServer server;
    Raw raw(server);
    Loop loop;
    TestClient client(loop, {server.url(), 2s, 50ms, "events"});
    ASSERT_EQ(client.upAt(1), true);
    // Both readings go through the same raw connection, so it adds nothing to the difference.
    const auto before = raw.info("stats", "total_connections_received");

    // Never answered; the PING queued behind it on the same connection neither.
    auto blocked = sendCommand(*client, {"BLPOP", "never", "0"});
    // Sent after the BLPOP, so its own time is not yet up when the first one's is. The client then
    // drops the connection, and this command fails as disconnected instead of timed_out.
    auto behind = sendCommand(*client, {"PING"});
    EXPECT_EQ(take(blocked).ec, RedisError::timed_out);
    EXPECT_EQ(take(behind).ec, RedisError::disconnected);

    ASSERT_EQ(client.upAt(2), false);
    EXPECT_EQ(client.whyAt(2), "commands connection: no answer within 2000 ms");
    ASSERT_EQ(client.upAt(3), true);
    // Only the commands connection was made again.
    EXPECT_EQ(raw.info("stats", "total_connections_received"), before + 1);
    EXPECT_EQ(run(*client, {"ECHO", "mine"}).reply.text, "mine");
    raw.run({"XADD", "events", "*", "e", "still here"});
    ASSERT_TRUE(client.messages->waitFor(1));
}

TEST(RedisClient, stopFailsWhatIsOutstandingAndLetsTheLoopRunOut) {
    SKIP_WITHOUT_REDIS();
    RedisServer server;
    Raw raw(server);
    Loop loop;
    TestClient client(loop, {server.url(), 1h, 50ms, "events"});
    ASSERT_EQ(client.upAt(1), true);
    std::vector<std::future<Result>> outstanding;
    // One connection carries all three, so the server blocks on the first and the other two queue
    // behind it. That is why two blocked clients are awaited below and not four.
    for (int i = 0; i < 3; ++i)
        outstanding.push_back(sendCommand(*client, {"BLPOP", "never", "0"}));
    ASSERT_TRUE(raw.waitInfo("clients", "blocked_clients", 2)); // and the stream's reader

    client.client->stop();
    client.client->start(); // stop() is final
    for (auto& f : outstanding)
        EXPECT_EQ(take(f).ec, RedisError::stopped);
    EXPECT_EQ(client.upAt(2), false);
    EXPECT_EQ(client.whyAt(2), "stopped");
    EXPECT_EQ(run(*client, {"PING"}).ec, RedisError::stopped);
    // With the client still held: no timer, wait or connection is left.
    EXPECT_TRUE(loop.finish());
    // The one connection left is the raw one that asks.
    EXPECT_TRUE(
        raw.waitInfoUntil("clients", "connected_clients", [](long long n) { return n == 1; }));
    // Up, then stopped. Had the start() after stop() done anything, a third report could follow.
    EXPECT_EQ(client.states->all().size(), 2u);
}

TEST(RedisClient, droppingTheLastReferenceStopsIt) {
    SKIP_WITHOUT_REDIS();
    RedisServer server;
    Raw raw(server);
    Loop loop;
    std::future<Result> outstanding;
    {
        TestClient client(loop, {server.url(), 1h, 50ms});
        ASSERT_EQ(client.upAt(1), true);
        outstanding = sendCommand(*client, {"BLPOP", "never", "0"});
        ASSERT_TRUE(raw.waitInfo("clients", "blocked_clients", 1));
        // The BLPOP is still waiting here. If a pending operation owned the client, this would not
        // destroy it and the command would hang; instead it fails as stopped, though nobody calls
        // stop().
        client.client.reset();
    }
    EXPECT_EQ(take(outstanding).ec, RedisError::stopped);
    EXPECT_TRUE(loop.finish());
}

TEST(RedisClient, authenticatesWithThePasswordAndOnlyWithIt) {
    SKIP_WITHOUT_REDIS();
    // Contains the characters that also divide the parts of a URL, so the good case checks that
    // they survive the way through parseRedisUrl to the server.
    const std::string password = "s3cret:@/pw";
    RedisServer server({password, {}});
    Raw raw(server, password);
    struct Case {
        std::string url;
        bool up;
    };
    const std::string port = std::to_string(server.port());
    const Case cases[] = {
        {server.url(3), true},
        {"redis://:wrong@127.0.0.1:" + port, false},
        {"redis://127.0.0.1:" + port, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Loop loop;
        // Read anew in each case, before its client exists, so that only this client's attempts
        // count towards the eight awaited below.
        const auto before = raw.info("stats", "total_connections_received");
        TestClient client(loop, {c.url, 10s, 20ms, "events"});
        if (c.up) {
            ASSERT_EQ(client.upAt(1), true);
            EXPECT_EQ(run(*client, {"SET", "authed", "1"}).reply.text, "OK");
            // The reason given for coming up names the server, and must do so without its
            // password.
            EXPECT_EQ(client.states->all()[0].why.find(password), std::string::npos);
            continue;
        }
        // Several rounds of refused attempts, and never up.
        ASSERT_TRUE(raw.waitInfo("stats", "total_connections_received", before + 8));
        EXPECT_EQ(run(*client, {"PING"}).ec, RedisError::unavailable);
        EXPECT_TRUE(client.states->all().empty());
        EXPECT_FALSE(client.client->up());
    }
    // The good URL named database 3, so that is where its SET must have gone.
    raw.run({"SELECT", "3"});
    EXPECT_EQ(raw.run({"GET", "authed"}).text, "1");
    // The wrong password was tried again and again.
    long long refused = 0;
    // Each entry is a flat list of names and values in turn, hence the step of two. Redis folds
    // repeated failures into one entry and raises its "count", so the counts are summed instead of
    // the entries.
    for (const auto& entry : raw.run({"ACL", "LOG"}).elements)
        for (std::size_t i = 0; i + 1 < entry.elements.size(); i += 2)
            if (entry.elements[i].text == "count")
                refused += entry.elements[i + 1].integer;
    EXPECT_GE(refused, 2);
}

} // namespace
