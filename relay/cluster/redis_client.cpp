// The client: a connection for commands and one that reads a stream, each made
// again a fixed delay after it is lost, and the state that joins them.
#include "relay/cluster/redis.hpp"
#include "relay/cluster/redis_connection.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace relay::cluster {

namespace asio = boost::asio;

struct RedisClient::Impl : std::enable_shared_from_this<Impl> {
    struct Link {
        Link(const char* name, const RedisConnection::Strand& strand) : name(name), retry(strand) {}
        const char* name;
        std::shared_ptr<RedisConnection> connection;
        bool ready = false;
        // Tells a stale connection's events from the current one's.
        std::uint64_t attempt = 0;
        asio::steady_timer retry;
    };

    Impl(const asio::any_io_executor& executor, Settings settings)
        : strand(asio::make_strand(executor)), settings(std::move(settings)),
          commands("commands", strand), reader("events", strand) {}

    void start();
    void stop();
    void command(const std::vector<std::string>& args, ReplyHandler handler);
    void eval(const RedisScript& script, std::vector<std::string> keys,
              std::vector<std::string> args, ReplyHandler handler);

    void connect(Link& link);
    void setup(Link& link, std::uint64_t attempt, std::size_t step);
    void findStreamEnd(std::uint64_t attempt);
    void readOn(std::uint64_t attempt);
    void ready(Link& link);
    std::vector<std::vector<std::string>> setupCommands(const Link& link) const;
    void lose(Link& link, const std::string& why);
    void report(const std::string& why);
    bool current(const Link& link, std::uint64_t attempt) const {
        return link.attempt == attempt && link.connection != nullptr;
    }
    template <typename F> void onStrand(F&& f) {
        asio::dispatch(strand,
                       [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
    }
    void fail(ReplyHandler handler, RedisError error) {
        asio::post(strand, [h = std::move(handler), error] { h(error, {}); });
    }

    RedisConnection::Strand strand;
    const Settings settings;
    // Set before start(), read on the strand after it.
    StateHandler stateHandler;
    EntryHandler entryHandler;
    std::string stream;
    // The last entry handed over; empty until the first connection has found
    // where the stream ends.
    std::string lastEntry;

    std::atomic<bool> upFlag{false};
    bool started = false;
    bool stopped = false;
    bool isUp = false;
    Link commands;
    Link reader;
};

void RedisClient::Impl::start() {
    if (started || stopped)
        return;
    started = true;
    connect(commands);
    connect(reader);
}

void RedisClient::Impl::stop() {
    if (stopped)
        return;
    stopped = true;
    for (Link* link : {&commands, &reader}) {
        link->retry.cancel();
        ++link->attempt;
        link->ready = false;
        if (auto connection = std::exchange(link->connection, nullptr))
            connection->close(RedisError::stopped);
    }
    report("stopped");
}

void RedisClient::Impl::connect(Link& link) {
    const auto attempt = ++link.attempt;
    RedisConnection::Events events;
    events.connected = [self = shared_from_this(), &link, attempt] {
        if (self->current(link, attempt))
            self->setup(link, attempt, 0);
    };
    events.lost = [self = shared_from_this(), &link, attempt](const std::string& why) {
        if (self->current(link, attempt))
            self->lose(link, why);
    };
    link.connection =
        std::make_shared<RedisConnection>(strand, settings.commandTimeout, std::move(events));
    link.connection->open(settings.address);
}

std::vector<std::vector<std::string>> RedisClient::Impl::setupCommands(const Link& link) const {
    std::vector<std::vector<std::string>> steps;
    if (!settings.address.password.empty())
        steps.push_back({"AUTH", settings.address.password});
    if (settings.address.database != 0)
        steps.push_back({"SELECT", std::to_string(settings.address.database)});
    if (!settings.name.empty())
        steps.push_back({"CLIENT", "SETNAME", settings.name + "-" + link.name});
    // A restarted server lets clients connect and name themselves while it loads its
    // data, and refuses the rest ("LOADING"). A link is ready only once this command
    // on the data is answered, so that what a node tells the cluster on its return
    // is not refused and lost.
    steps.push_back({"DBSIZE"});
    return steps;
}

// AUTH, SELECT, CLIENT SETNAME and DBSIZE one after the other, so that a refusal
// names the step that was refused; then the reader finds where to read from.
void RedisClient::Impl::setup(Link& link, std::uint64_t attempt, std::size_t step) {
    const auto steps = setupCommands(link);
    if (step == steps.size()) {
        if (&link == &reader && !stream.empty() && lastEntry.empty())
            findStreamEnd(attempt);
        else
            ready(link);
        return;
    }
    auto next = [self = shared_from_this(), &link, attempt, step,
                 name = steps[step][0]](std::error_code ec, const RedisReply& reply) {
        if (!self->current(link, attempt))
            return;
        if (ec == RedisError::reply_error) {
            link.connection->fail(name + " refused: " + reply.text);
            return;
        }
        // Any other failure has ended the connection, which reports it.
        if (!ec)
            self->setup(link, attempt, step + 1);
    };
    link.connection->send(steps[step], std::move(next));
}

// The first connection reads on from the newest entry there is now: what came
// before belongs to an earlier run of the program.
void RedisClient::Impl::findStreamEnd(std::uint64_t attempt) {
    reader.connection->send(
        {"XREVRANGE", stream, "+", "-", "COUNT", "1"},
        [self = shared_from_this(), attempt](std::error_code ec, const RedisReply& reply) {
            if (!self->current(self->reader, attempt))
                return;
            if (ec == RedisError::reply_error) {
                self->reader.connection->fail("XREVRANGE refused: " + reply.text);
                return;
            }
            if (ec)
                return; // the connection has ended, and says so
            const bool some = reply.type == RedisReply::Type::array && !reply.elements.empty() &&
                              !reply.elements[0].elements.empty();
            self->lastEntry = some ? reply.elements[0].elements[0].text : "0-0";
            self->ready(self->reader);
        });
}

void RedisClient::Impl::ready(Link& link) {
    link.ready = true;
    report("connected to " + settings.address.display());
    if (&link == &reader && !stream.empty())
        readOn(link.attempt);
}

// One XREAD after another, each waiting up to half the command timeout for
// entries: the connection's watchdog never takes a quiet stream for a dead server.
void RedisClient::Impl::readOn(std::uint64_t attempt) {
    const auto block = std::max<long long>(1, settings.commandTimeout.count() / 2);
    reader.connection->send(
        {"XREAD", "COUNT", "256", "BLOCK", std::to_string(block), "STREAMS", stream, lastEntry},
        [self = shared_from_this(), attempt](std::error_code ec, RedisReply reply) {
            if (!self->current(self->reader, attempt) || self->stopped)
                return;
            if (ec == RedisError::reply_error) {
                self->reader.connection->fail("XREAD refused: " + reply.text);
                return;
            }
            if (ec)
                return;
            // [[stream, [[id, [field, value, ...]], ...]]], or nil when nothing came.
            if (reply.type == RedisReply::Type::array) {
                for (auto& perStream : reply.elements) {
                    if (perStream.elements.size() < 2)
                        continue;
                    for (auto& entry : perStream.elements[1].elements) {
                        if (entry.elements.size() < 2)
                            continue;
                        self->lastEntry = entry.elements[0].text;
                        std::vector<std::string> fields;
                        for (auto& f : entry.elements[1].elements)
                            fields.push_back(std::move(f.text));
                        if (self->entryHandler)
                            self->entryHandler(self->lastEntry, fields);
                    }
                }
            }
            self->readOn(attempt);
        });
}

void RedisClient::Impl::lose(Link& link, const std::string& why) {
    link.connection = nullptr;
    link.ready = false;
    report(std::string(link.name) + " connection: " + why);
    if (stopped)
        return;
    link.retry.expires_after(settings.reconnectDelay);
    link.retry.async_wait([self = shared_from_this(), &link](const boost::system::error_code& ec) {
        if (!ec && !self->stopped)
            self->connect(link);
    });
}

void RedisClient::Impl::report(const std::string& why) {
    const bool now = !stopped && commands.ready && reader.ready;
    if (now == isUp)
        return;
    isUp = now;
    upFlag = now;
    if (stateHandler)
        asio::post(strand, [h = stateHandler, now, why] { h(now, why); });
}

void RedisClient::Impl::command(const std::vector<std::string>& args, ReplyHandler handler) {
    if (stopped)
        fail(std::move(handler), RedisError::stopped);
    else if (!isUp)
        fail(std::move(handler), RedisError::unavailable);
    else if (commands.connection->outstanding() >= settings.maxOutstanding)
        fail(std::move(handler), RedisError::overloaded);
    else
        commands.connection->send(args, std::move(handler));
}

void RedisClient::Impl::eval(const RedisScript& script, std::vector<std::string> keys,
                             std::vector<std::string> args, ReplyHandler handler) {
    std::vector<std::string> argv{"EVALSHA", script.sha1, std::to_string(keys.size())};
    argv.insert(argv.end(), std::make_move_iterator(keys.begin()),
                std::make_move_iterator(keys.end()));
    argv.insert(argv.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
    // hiredis has its own copy of what it sends; the arguments are kept for the
    // rare NOSCRIPT, the source only by reference until then.
    auto kept = std::make_shared<std::vector<std::string>>(argv);
    command(argv, [self = shared_from_this(), kept, source = script.source,
                   handler = std::move(handler)](std::error_code ec, RedisReply reply) mutable {
        if (ec == RedisError::reply_error && reply.text.starts_with("NOSCRIPT")) {
            (*kept)[0] = "EVAL";
            (*kept)[1] = *source;
            self->command(*kept, std::move(handler));
        } else {
            handler(ec, std::move(reply));
        }
    });
}

std::shared_ptr<RedisClient> RedisClient::create(const asio::any_io_executor& executor,
                                                 Settings settings) {
    // The constructor is private; a local class may reach it for make_shared.
    struct Made : RedisClient {
        explicit Made(std::shared_ptr<Impl> impl) : RedisClient(std::move(impl)) {}
    };
    return std::make_shared<Made>(std::make_shared<Impl>(executor, std::move(settings)));
}

RedisClient::RedisClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RedisClient::~RedisClient() {
    stop();
}

void RedisClient::onState(StateHandler handler) {
    impl_->stateHandler = std::move(handler);
}

void RedisClient::readStream(std::string key, EntryHandler handler) {
    impl_->stream = std::move(key);
    impl_->entryHandler = std::move(handler);
}

void RedisClient::start() {
    impl_->onStrand([](Impl& impl) { impl.start(); });
}

void RedisClient::stop() {
    impl_->onStrand([](Impl& impl) { impl.stop(); });
}

bool RedisClient::up() const {
    return impl_->upFlag;
}

namespace {

RedisClient::ReplyHandler orNothing(RedisClient::ReplyHandler handler) {
    if (!handler)
        handler = [](std::error_code, const RedisReply&) {};
    return handler;
}

} // namespace

void RedisClient::command(std::vector<std::string> args, ReplyHandler handler) {
    handler = orNothing(std::move(handler));
    impl_->onStrand([args = std::move(args), handler = std::move(handler)](Impl& impl) mutable {
        impl.command(args, std::move(handler));
    });
}

void RedisClient::eval(const RedisScript& script, std::vector<std::string> keys,
                       std::vector<std::string> args, ReplyHandler handler) {
    handler = orNothing(std::move(handler));
    impl_->onStrand([script, keys = std::move(keys), args = std::move(args),
                     handler = std::move(handler)](Impl& impl) mutable {
        impl.eval(script, std::move(keys), std::move(args), std::move(handler));
    });
}

asio::any_io_executor RedisClient::executor() const {
    return impl_->strand;
}

} // namespace relay::cluster
