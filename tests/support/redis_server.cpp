/*
 * Runs a real redis-server as a child process and controls it by signals. The constructor picks a
 * port and calls launch(), which builds the command line, starts the process and polls its log
 * until the ready line shows up. restart() goes through launch() too, with the port, socket path
 * and folder unchanged, which is how the next run finds the data. Each run logs to a file of its
 * own, and process_ holds the latest run, so log() and the signals concern that one.
 */
#include "support/redis_server.hpp"

#include "support/loopback_port.hpp"

#include <cctype>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

constexpr std::chrono::milliseconds kPoll{20};
constexpr std::chrono::seconds kStartLimit{60};
// launch() searches the log for this text, so it has to match redis-server's own wording.
constexpr const char* kReady = "Ready to accept connections";

std::string percentEncoded(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // std::isalnum is undefined for negative values, which a plain char can hold for bytes
        // beyond ASCII.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0) {
            out += c;
        } else {
            out += '%';
            // High half of the byte, then the low half: '@' is 0x40 and becomes "%40", so it
            // cannot be taken for the '@' that ends the password in url().
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

} // namespace

bool RedisServer::available() {
    return !findProgram("redis-server").empty();
}

RedisServer::RedisServer(Options options)
    : options_(std::move(options)), socket_(dir_ / "redis.sock") {
    // Another process may take the port between our look and redis-server's bind.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt takes a new port but keeps the folder and the socket path.
        port_ = freeLoopbackPort();
        if (launch())
            return;
    }
    // log() covers the last attempt only, because each launch() replaces process_.
    throw std::runtime_error("redis-server did not start: " + log());
}

std::string RedisServer::url(unsigned database) const {
    const std::string auth =
        options_.password.empty() ? "" : ":" + percentEncoded(options_.password) + "@";
    return "redis://" + auth + "127.0.0.1:" + std::to_string(port_) + "/" +
           std::to_string(database);
}

bool RedisServer::launch() {
    // With --daemonize no the server stays the very process started here, so process_->pid() is
    // the right target for the signals below.
    std::vector<std::string> args{"redis-server",
                                  "--port",
                                  std::to_string(port_),
                                  "--bind",
                                  "127.0.0.1",
                                  "--unixsocket",
                                  socket_.string(),
                                  "--unixsocketperm",
                                  "700",
                                  "--dir",
                                  dir_.path().string(),
                                  "--save",
                                  "",
                                  "--appendonly",
                                  "yes",
                                  "--appendfsync",
                                  "everysec",
                                  "--daemonize",
                                  "no",
                                  "--logfile",
                                  "",
                                  "--enable-debug-command",
                                  "local"};
    if (!options_.password.empty()) {
        args.push_back("--requirepass");
        args.push_back(options_.password);
    }
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    ChildProcess::Options options;
    // A file for each run, failed ones included, keeps an earlier run's ready line from ending the
    // wait below too soon.
    options.log = dir_ / ("redis-" + std::to_string(++runs_) + ".log");
    options.dieWithParent = true;
    process_.emplace(args, options);
    // Ready once it has loaded its data; it listens a little earlier.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (process_->log().find(kReady) == std::string::npos) {
        if (!process_->running() || std::chrono::steady_clock::now() > deadline) {
            // process_ still holds the stopped child afterwards, so the callers can put its log in
            // their exceptions.
            process_->stop();
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

void RedisServer::stop() {
    if (process_)
        process_->stop();
}

void RedisServer::kill() {
    // The leading :: picks the system call; a plain kill would name this member function.
    if (process_ && process_->running()) {
        ::kill(process_->pid(), SIGKILL);
        process_->wait();
    }
}

// SIGSTOP cannot be caught or ignored, so the server freezes wherever it is while the kernel keeps
// its sockets open.
void RedisServer::pause() {
    if (process_ && process_->running())
        ::kill(process_->pid(), SIGSTOP);
}

void RedisServer::resume() {
    if (process_ && process_->running())
        ::kill(process_->pid(), SIGCONT);
}

// Tries once, where the constructor tries five ports: URLs already handed out name port_, so it
// must not change.
void RedisServer::restart() {
    stop();
    if (!launch())
        throw std::runtime_error("redis-server did not start again on port " +
                                 std::to_string(port_) + ": " + log());
}

bool RedisServer::running() const {
    return process_ && process_->running();
}

std::string RedisServer::log() const {
    return process_ ? process_->log() : std::string();
}

} // namespace testsupport
