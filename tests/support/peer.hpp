// Test parts for whole flows against the real relay: a Peer is a real
// app::Client with a reader thread, so a test can wait for the next message
// with a generous limit instead of blocking forever; helpers set up a channel and move one file
// through it.
#pragma once

#include "app/client.hpp"
#include "app/download.hpp"
#include "support/bound_client.hpp"
#include "support/message_inbox.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace relaytest {

inline constexpr std::chrono::seconds kWait{60};

class Peer {
public:
    explicit Peer(const std::string& endpoint);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void send(const std::string& message);
    // The next message, or none when the limit ran out or the connection ended.
    std::optional<std::string> next(std::chrono::seconds limit = kWait);
    // The next message; a test failure unless it begins with `prefix`.
    std::string expect(const std::string& prefix);
    // Waits until the connection has ended (reads fail).
    bool waitClosed(std::chrono::seconds limit = kWait);
    app::Client& client() { return *client_; }

private:
    std::unique_ptr<app::Client> client_;
    testsupport::MessageInbox inbox_;
    std::thread reader_;
};

struct PendingJoin {
    std::string id;  // empty after a test failure
    std::string pin; // the PIN `a` was shown
};

// Creates a channel on `a` (words or UUID) and asks to join it from `b`, which
// then waits for its PIN.
PendingJoin askToJoin(Peer& a, Peer& b, bool words = true);

// askToJoin, then `b` joins with the PIN; gives the channel's ID (empty after a
// test failure).
std::string establish(Peer& a, Peer& b, bool words = true);

struct Delivery {
    app::DownloadResult result;
    std::string sha256;
    std::string offeredName; // the name the receiving side was told
    std::string key;         // the download key
};

// `from` offers the file at `path` under `name`; `to` accepts it and downloads
// it with a real HTTPS GET while `from` uploads it with SendTheFile. With an
// acceptance delay the GET goes first and the acceptance that long after it.
Delivery deliver(const std::string& endpoint, Peer& from, Peer& to, const std::string& channelId,
                 const std::string& path, const std::string& name,
                 const std::string& mediaType = "application/octet-stream",
                 std::chrono::milliseconds acceptanceDelay = {});

// As deliver(), but the GET starts only once `from` has heard "Accepted": the download
// never waits for its acceptance. For many transfers from one address at once, which
// the relay would otherwise refuse beyond its waits per address.
Delivery deliverOnceAccepted(const std::string& endpoint, Peer& from, Peer& to,
                             const std::string& channelId, const std::string& path,
                             const std::string& name);

// `from`, a member on a raw WebSocket from a chosen loopback address, offers
// `bytes` as `name`; `to` accepts and downloads it from `endpoint` while `from`
// sends the blocks by hand.
Delivery deliverFromBound(const std::string& endpoint, testsupport::BoundClient& from, Peer& to,
                          const std::string& channelId, const std::string& bytes,
                          const std::string& name);

} // namespace relaytest
