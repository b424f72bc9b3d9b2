// A WebSocket connection over a TLS stream, for either role.
//
// All socket work runs on a strand of the stream's executor; the public calls
// may come from any thread and post to it. Handlers run on that strand. Whole messages are written
// one at a time in one TLS write each (their frames stay at most `maxFramePayload` bytes on the
// wire), so messages from several threads never interleave. Pings are answered and close frames
// echoed automatically, each written with a time limit; of pings that come faster than their pongs
// leave, only the latest is answered. Nothing here sends pings of its own or puts a deadline on
// data.
#pragma once

#include "websocket/error.hpp"
#include "websocket/frame.hpp"
#include "websocket/tls_stream.hpp"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace websocket {

// The outcome of one read. On failure `type` is -1 and `payload` empty when no
// message had begun, otherwise the message's type and the bytes that arrived.
struct ReadResult {
    std::error_code error;
    int type = -1;               // 1 text, 2 binary, -1 none
    std::string payload;         //
    std::uint16_t closeCode = 0; // with Error::closed: the peer's code (0: none)
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    struct Options {
        Role role = Role::client;           // our role: clients mask their frames
        std::size_t maxFramePayload = 4096; // 0: every message in one frame
        std::size_t maxMessageSize = 0;     // incoming limit, 0: none
        std::chrono::milliseconds controlWriteLimit{1000};
    };

    using ReadHandler = std::function<void(ReadResult)>;
    using WriteHandler = std::function<void(std::error_code)>;

    // Takes an open TLS stream whose handshake is done. `buffered` holds bytes
    // already read past the HTTP upgrade, which belong to the first frames.
    static std::shared_ptr<Connection> create(TlsStream stream, Options options,
                                              std::string buffered = {});
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads one whole data message. One read at a time. After a failed read the
    // connection is not read again; every later read fails the same way.
    void asyncRead(ReadHandler handler);

    // Queues one data message. Once a write has failed, every later write fails
    // with the same error.
    void asyncWrite(Opcode opcode, std::string_view payload, WriteHandler handler);

    // Queues a control frame (ping, pong or close) ahead of waiting data messages.
    void asyncWriteControl(Opcode opcode, std::string payload, WriteHandler handler);

    // Ends the connection without a close frame: TLS close_notify (bounded by the
    // control write limit), then the TCP socket is closed. Pending reads and
    // writes fail. `done` may be empty.
    void asyncClose(std::function<void()> done = {});

    // Blocking forms for threads outside the executor. Never call them on it.
    ReadResult read();
    std::error_code write(Opcode opcode, std::string_view payload);
    void close();

    // Pongs waiting to be written (not yet on their way). A peer that pings
    // faster than it reads gets an answer to its latest ping only, so this is
    // never more than one.
    std::size_t queuedPongs() const { return queuedPongs_.load(); }

    boost::asio::strand<boost::asio::any_io_executor> executor() const { return strand_; }
    const Options& options() const { return options_; }

    // A header of the opening handshake's answer as the client received it (its
    // values joined by ", " when it came more than once), empty when absent or on
    // the server side. Set before the connection is handed out, never changed after.
    std::string upgradeAnswerHeader(std::string_view name) const;
    using HeaderList = std::vector<std::pair<std::string, std::string>>;
    void keepUpgradeAnswerHeaders(HeaderList headers) { upgradeAnswer_ = std::move(headers); }

private:
    struct Pending {
        std::string bytes; // encoded frames
        WriteHandler handler;
        bool control = false;
        bool pong = false; // our answer to a ping
    };

    struct Token {
        explicit Token() = default;
    };

public:
    Connection(TlsStream stream, Options options, std::string buffered, Token);

private:
    void startRead(ReadHandler handler);
    void processBuffered();
    enum class Buffered { none, read, failed };
    Buffered readBuffered();
    void prepareChunk();
    void tookRead(std::size_t n);
    void readMore();
    void deliverRead(ReadResult result);
    void failRead(std::error_code error);
    void enqueue(Pending pending);
    void answerPing(std::string_view payload);
    void writeNext();
    void failWrites(std::error_code error);
    void onRead(std::error_code ec, std::size_t n);
    void onWrite(std::error_code ec);
    // Ends the write in flight; false when no further write may follow now.
    bool completeWrite(std::error_code ec);
    void sendClose(std::string_view payload, std::error_code laterWrites, bool thenCloseSocket);
    void closeSocket();

    TlsStream stream_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Options options_;
    MaskSource masks_;
    HeaderList upgradeAnswer_;

    Decoder decoder_;
    // Target of each socket read; the decoder takes the bytes straight from it.
    // [chunkBegin_, chunkEnd_) are read but not yet decoded (at first: the bytes
    // that came with the opening handshake).
    std::unique_ptr<char[]> chunk_;
    std::size_t chunkSize_ = 0;
    std::size_t chunkBegin_ = 0;
    std::size_t chunkEnd_ = 0;
    bool lastReadFilled_ = false; // data streams in: read in large pieces
    ReadHandler readHandler_;
    bool reading_ = false;
    std::error_code readError_;
    ReadResult failedRead_;

    std::deque<Pending> queue_;
    std::atomic<std::size_t> queuedPongs_{0};
    Pending inFlight_;
    bool writing_ = false;
    bool closeAfterWrite_ = false;
    std::error_code writeError_;
    boost::asio::steady_timer controlTimer_;
    bool closing_ = false;
    bool socketClosed_ = false;
};

// How an opening handshake ends: the open connection, or a failure that says
// what was wrong ("server answered 404 Not Found instead of 101").
using HandshakeHandler = std::function<void(Failure, std::shared_ptr<Connection>)>;

// Client: sends the upgrade request for `target` with Host `hostAndPort` over an
// established TLS stream, checks the answer and gives the open connection. The
// whole exchange must finish by `deadline`, or it fails with Error::timeout.
void asyncHandshakeClient(TlsStream stream, const std::string& hostAndPort,
                          const std::string& target, Connection::Options options,
                          std::chrono::steady_clock::time_point deadline, HandshakeHandler handler);

// Server: reads one upgrade request (size-limited), answers it and gives the open
// connection; a request that is no valid upgrade gets a 4xx answer and an error.
// `extraHeaders` go into a 101 answer only.
void asyncHandshakeServer(TlsStream stream, Connection::Options options,
                          std::chrono::steady_clock::time_point deadline, HandshakeHandler handler,
                          Connection::HeaderList extraHeaders = {});

} // namespace websocket
