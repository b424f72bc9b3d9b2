// The client's one connection to the relay service: a secure WebSocket to the
// endpoint's "/ws", opened through a proxy from the environment when one is set.
//
// Thread safety: one reader (ReadMessage) and any number of writers on other
// threads at the same time. Whole messages never interleave, and InitWebSocket
// swaps the connection whole, so a write goes entirely to the old or the new one.
//
// Reading: messages are read in order into a queue that ReadMessage drains.
// Normally a read starts only when ReadMessage asks; while SendTheFile runs it
// reads ahead (a bounded number of messages), so the relay's "TransferFailed "
// notice stops the upload between blocks, and everything read meanwhile waits
// in the queue for ReadMessage, in order.
//
// Naming: the operations other parts of the system know by name keep those
// names (NewClient, InitWebSocket, ReadMessage, WriteMessage, Close,
// SendTheFile); everything else is lower camel case. The connection (`c`) and
// the endpoint URL (`u`) are the Client's own: callers see them through
// connected() and url().
#pragma once

#include "app/offer_source.hpp"
#include "app/upload.hpp"
#include "websocket/connection.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace app {

// The endpoint URL: scheme "wss", host = the relay endpoint (host:port), path "/ws".
struct Url {
    std::string scheme = "wss";
    std::string host; // host and port, e.g. "relay.example.org:443"
    std::string path = "/ws";

    std::string hostname() const; // without the port
    std::string port() const;     // "443" when none is given
    std::string text() const { return scheme + "://" + host + path; }
};

// The URL for a relay endpoint given as "host:port".
Url endpointUrl(std::string_view endpoint);

// One whole incoming message, or the failure of the read. On failure `type` is
// -1 with no bytes when no message had begun, else the message's type and the
// bytes that had arrived.
struct ReadResult {
    int type = -1; // 1 text, 2 binary
    std::string payload;
    std::error_code error;
};

// An error together with the text that explains it to a person ("proxy refused
// the tunnel: 407 Proxy Authentication Required"), since a bare code says too
// little: the one shape the networking code reports failures in.
using Failure = websocket::Failure;

// The token of resuming a cut download in the relay's Ferrovane-Extensions answer.
inline constexpr std::string_view kResumeToken = "resume/1";

// The largest message the client reads; anything longer ends the connection.
inline constexpr std::size_t kMaxIncomingMessage = 1 << 20;

class Client {
public:
    explicit Client(Url url);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Opens a new connection and puts it in place of the old one (which is
    // dropped without a close frame). On failure no connection is left.
    Failure InitWebSocket();

    // Blocks until one whole data message has arrived.
    ReadResult ReadMessage();

    // Sends the bytes as one text message.
    std::error_code WriteMessage(std::string_view bytes);

    // Ends the TLS and TCP connection without a WebSocket close frame, for good:
    // the read that fails because of it is no connection failure (closed() tells),
    // and InitWebSocket refuses afterwards.
    void Close();
    bool closed() const { return closed_; }

    // Uploads a file (app/upload.hpp tells how), printing its console lines on
    // standard output.
    UploadResult SendTheFile(const std::string& path, const std::string& channelId,
                             const TransferOptions& options = {});
    // The same file sealed: its record stream goes out in the same blocks.
    UploadResult SendTheFile(const std::string& path, const std::string& channelId,
                             const TransferOptions& options, const SealedUpload& sealed);
    // The same from a source already open: a file, or an archive made while it is read.
    UploadResult SendTheFile(OfferSource& source, const std::string& channelId,
                             const TransferOptions& options = {});
    UploadResult SendTheFile(OfferSource& source, const std::string& channelId,
                             const TransferOptions& options, const SealedUpload& sealed);

    // The limit for everything up to the server's acceptance of the upgrade.
    void setHandshakeLimit(std::chrono::milliseconds limit) { handshakeLimit_ = limit; }

    // Whether a connection is open: InitWebSocket succeeded and no later one failed.
    bool connected();
    // Whether the current connection's relay listed end-to-end encryption in its
    // handshake answer: only then may the client send the extension's messages.
    bool announcesEndToEnd() const { return endToEnd_; }
    // Whether it listed resuming a cut download (resume/1).
    bool announcesResume() const { return resume_; }
    const Url& url() const { return u; }

private:
    struct Inbox;
    friend struct ClientTestAccess; // lets tests point downloads elsewhere

    UploadResult sendPath(const std::string& path, const std::string& channelId,
                          const TransferOptions& options, const SealedUpload* sealed);
    UploadResult sendFile(OfferSource& source, const std::string& channelId,
                          const TransferOptions& options, const SealedUpload* sealed);
    std::shared_ptr<websocket::Connection> current();
    // Makes `conn` the one whose messages count; the queue of the old one goes.
    void readFrom(const std::shared_ptr<websocket::Connection>& conn);
    // Read-ahead for an upload, and whether its failure notice has come.
    void watchForFailureNotice(const std::string& channelId);
    void stopWatching();
    bool failureNoticed() const;
    // Writes one text message; its bytes are framed (copied) before this returns.
    std::error_code writeText(std::string_view message);
    // The same without waiting: `done` is called once the message is written or
    // has failed, on the connection's thread.
    void writeText(std::string_view message, std::function<void(std::error_code)> done);

    std::shared_ptr<websocket::Connection> c; // the open connection, empty when none
    Url u;                                    // the endpoint URL, set by NewClient
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread ioThread_;
    std::mutex mutex_; // guards c (declared above)
    std::atomic<bool> closed_{false};
    std::atomic<bool> endToEnd_{false}; // of the connection in c, set with it
    std::atomic<bool> resume_{false};   // likewise
    std::shared_ptr<Inbox> inbox_;      // shared with read handlers that outlive a call
    std::chrono::milliseconds handshakeLimit_{45000};
};

// For a program that moves files with a Client: called once at start, before any
// thread, it lets the blocks freed during a transfer stay in the heap for the next
// ones instead of going back to the system and being faulted in again.
void tuneHeapForTransfers();

// Creates a client for the endpoint URL; no connection yet.
std::unique_ptr<Client> NewClient(const Url& url);

} // namespace app
