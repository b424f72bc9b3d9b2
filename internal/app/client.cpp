#include "app/client.hpp"

#include "app/protocol.hpp"
#include "app/tcp_connect.hpp"
#include "app/websocket_open.hpp"
#include "e2ee/key_agreement.hpp"
#include "platform/heap.hpp"

#include <condition_variable>
#include <deque>
#include <utility>

namespace app {

namespace asio = boost::asio;

std::unique_ptr<Client> NewClient(const Url& url) {
    return std::make_unique<Client>(url);
}

// Messages read from the connection and not yet taken by ReadMessage. Read
// handlers hold it, not the Client, so one that comes late finds it alive.
struct Client::Inbox : std::enable_shared_from_this<Inbox> {
    // Read ahead during an upload at most this many messages; past it the rest
    // waits in the network until ReadMessage takes some.
    static constexpr std::size_t kReadAhead = 64;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ReadResult> queue;
    const websocket::Connection* current = nullptr;   // whose messages count
    const websocket::Connection* readingOn = nullptr; // the read in flight, if any
    bool watching = false;
    std::string watchedChannel;
    std::atomic<bool> failureNoticed{false};

    // Starts a read on `conn`; the lock is held.
    void startRead(const std::shared_ptr<websocket::Connection>& conn) {
        readingOn = conn.get();
        std::weak_ptr<websocket::Connection> weak = conn;
        conn->asyncRead([self = shared_from_this(), weak, raw = conn.get()](
                            websocket::ReadResult r) { self->arrived(raw, weak, std::move(r)); });
    }

    void arrived(const websocket::Connection* from,
                 const std::weak_ptr<websocket::Connection>& weak, websocket::ReadResult r) {
        std::lock_guard lock(mutex);
        if (readingOn == from)
            readingOn = nullptr;
        if (from == current) { // otherwise it was replaced: its messages are moot
            ReadResult result;
            result.type = r.type;
            result.payload = std::move(r.payload);
            result.error = r.error;
            if (watching && !result.error && isTransferFailedFor(result.payload, watchedChannel))
                failureNoticed = true;
            const bool more = watching && !result.error && queue.size() + 1 < kReadAhead;
            queue.push_back(std::move(result));
            if (more)
                if (auto conn = weak.lock())
                    startRead(conn);
        }
        changed.notify_all();
    }
};

Client::Client(Url url)
    : u(std::move(url)),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          io_.get_executor())),
      ioThread_([this] { io_.run(); }), inbox_(std::make_shared<Inbox>()) {}

void Client::readFrom(const std::shared_ptr<websocket::Connection>& conn) {
    std::lock_guard lock(inbox_->mutex);
    inbox_->current = conn.get();
    inbox_->readingOn = nullptr;
    inbox_->queue.clear();
    inbox_->changed.notify_all();
}

void Client::watchForFailureNotice(const std::string& channelId) {
    auto conn = current();
    std::lock_guard lock(inbox_->mutex);
    inbox_->watching = true;
    inbox_->watchedChannel = channelId;
    // Whatever waits in the queue came after "Accepted": a notice there is this upload's.
    bool noticed = false;
    for (const auto& r : inbox_->queue)
        noticed = noticed || (!r.error && isTransferFailedFor(r.payload, channelId));
    inbox_->failureNoticed = noticed;
    const bool failed = !inbox_->queue.empty() && inbox_->queue.back().error;
    if (conn && conn.get() == inbox_->current && !inbox_->readingOn && !failed &&
        inbox_->queue.size() < Inbox::kReadAhead)
        inbox_->startRead(conn);
}

void Client::stopWatching() {
    std::lock_guard lock(inbox_->mutex);
    inbox_->watching = false;
}

bool Client::failureNoticed() const {
    return inbox_->failureNoticed;
}

Client::~Client() {
    if (auto conn = current())
        conn->close();
    work_.reset();
    io_.stop();
    ioThread_.join();
    // The connection's strand belongs to io_, which goes before c would.
    std::lock_guard lock(mutex_);
    c.reset();
}

bool Client::connected() {
    return current() != nullptr;
}

std::shared_ptr<websocket::Connection> Client::current() {
    std::lock_guard lock(mutex_);
    return c;
}

Failure Client::InitWebSocket() {
    if (closed_)
        return {websocket::Error::connection_closed, "connect: the client is closed"};
    const auto deadline = std::chrono::steady_clock::now() + handshakeLimit_;
    const std::string hostname = u.hostname();

    auto dropConnection = [this] {
        std::shared_ptr<websocket::Connection> old;
        {
            std::lock_guard lock(mutex_);
            old = std::move(c);
            c.reset();
            endToEnd_ = false;
            resume_ = false;
        }
        readFrom(nullptr);
        if (old)
            old->asyncClose();
    };

    TcpConnection tcp = connectTcp(hostname, u.port(), deadline);
    if (tcp.failure) {
        dropConnection();
        return tcp.failure;
    }

    auto [result, conn] = openWebSocket(io_, tcp.socket, u, deadline);
    if (result) {
        dropConnection();
        return result;
    }
    // The header's name is matched in any case (a proxy such as HAProxy lower-cases it).
    const std::string extensions = conn->upgradeAnswerHeader(e2ee::kExtensionsHeader);
    std::shared_ptr<websocket::Connection> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(c, conn);
        endToEnd_ = e2ee::listsExtension(extensions);
        resume_ = e2ee::listsExtension(extensions, kResumeToken);
    }
    readFrom(conn);
    if (old)
        old->asyncClose();
    return {};
}

ReadResult Client::ReadMessage() {
    std::unique_lock lock(inbox_->mutex);
    for (;;) {
        if (!inbox_->queue.empty()) {
            ReadResult result = std::move(inbox_->queue.front());
            inbox_->queue.pop_front();
            return result;
        }
        auto conn = current();
        if (!conn || conn.get() != inbox_->current) {
            ReadResult result;
            result.error = websocket::Error::connection_closed;
            return result;
        }
        if (inbox_->readingOn != conn.get())
            inbox_->startRead(conn);
        inbox_->changed.wait(lock);
    }
}

std::error_code Client::WriteMessage(std::string_view bytes) {
    return writeText(bytes);
}

std::error_code Client::writeText(std::string_view message) {
    auto conn = current();
    if (!conn)
        return websocket::Error::connection_closed;
    return conn->write(websocket::Opcode::text, message);
}

void Client::writeText(std::string_view message, std::function<void(std::error_code)> done) {
    auto conn = current();
    if (!conn) {
        done(websocket::Error::connection_closed);
        return;
    }
    conn->asyncWrite(websocket::Opcode::text, message, std::move(done));
}

void tuneHeapForTransfers() {
    // A few times what an upload and a download have in flight at once.
    platform::keepFreedHeap(8ul << 20);
}

void Client::Close() {
    closed_ = true; // before the close, so the read it ends finds it set
    if (auto conn = current())
        conn->close();
}

} // namespace app
