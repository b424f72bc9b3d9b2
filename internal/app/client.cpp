#include "app/client.hpp"

#include "app/protocol.hpp"
#include "app/tcp_connect.hpp"
#include "app/trust_store.hpp"
#include "e2ee/key_agreement.hpp"
#include "platform/heap.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace app {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

std::string Url::hostname() const {
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    const auto colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string Url::port() const {
    const auto close = host.rfind(']');
    const auto colon = host.rfind(':');
    if (colon == std::string::npos || (close != std::string::npos && colon < close))
        return "443";
    return host.substr(colon + 1);
}

Url endpointUrl(std::string_view endpoint) {
    Url u;
    u.host = std::string(endpoint);
    return u;
}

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

namespace {

// A failure with the stage that failed in front of the platform's own text.
Failure failure(std::error_code ec, const std::string& stage, const std::string& detail = {}) {
    return {ec, stage + ": " + (detail.empty() ? ec.message() : detail)};
}

// The reason OpenSSL gives for a refused certificate, which asio's error hides.
std::string verifyDetail(const websocket::TlsStream& stream, std::error_code ec) {
    const long result = SSL_get_verify_result(
        const_cast<SSL*>(const_cast<websocket::TlsStream&>(stream).native_handle()));
    if (result != X509_V_OK)
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
    return ec.message();
}

} // namespace

Failure Client::InitWebSocket() {
    if (closed_)
        return failure(websocket::Error::connection_closed, "connect", "the client is closed");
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

    // The trust store is read here, not once: SSL_CERT_FILE is honoured as it
    // stands when the connection is made.
    ssl::context context(ssl::context::tls_client);
    if (!useSystemTrust(context.native_handle())) {
        dropConnection();
        platform::closeSocket(tcp.socket);
        return failure(std::make_error_code(std::errc::io_error), "tls",
                       "cannot load the trusted certificates");
    }
    context.set_verify_mode(ssl::verify_peer);

    asio::ip::tcp::socket socket(io_);
    boost::system::error_code ec;
    socket.assign(platform::isIpv6(tcp.socket) ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                  tcp.socket, ec);
    if (ec) {
        platform::closeSocket(tcp.socket);
        dropConnection();
        return failure(ec, "connect");
    }

    websocket::TlsStream stream(std::move(socket), context);
    SSL* ssl = stream.native_handle();
    boost::system::error_code addressError;
    (void)asio::ip::make_address(hostname, addressError);
    if (!addressError) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hostname.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, hostname.c_str()); // SNI takes names, never addresses
        SSL_set1_host(ssl, hostname.c_str());
    }

    std::promise<std::pair<Failure, std::shared_ptr<websocket::Connection>>> promise;
    auto future = promise.get_future();
    websocket::Connection::Options options;
    options.role = websocket::Role::client;
    options.maxFramePayload = 4096;
    // The relay's messages are short; a peer that sends an endless one gets a 1009
    // close instead of the client's memory.
    options.maxMessageSize = kMaxIncomingMessage;

    // TLS, then the upgrade, on the I/O thread; one deadline covers both.
    auto tls = std::make_shared<websocket::TlsStream>(std::move(stream));
    auto timer = std::make_shared<asio::steady_timer>(io_);
    auto timedOut = std::make_shared<bool>(false);
    timer->expires_at(deadline);
    asio::post(io_, [&, tls, timer, timedOut] {
        timer->async_wait([tls, timedOut](boost::system::error_code e) {
            if (e)
                return;
            *timedOut = true;
            boost::system::error_code ignored;
            tls->lowest_layer().close(ignored);
        });
        tls->async_handshake(ssl::stream_base::client, [&, tls, timer,
                                                        timedOut](boost::system::error_code e) {
            timer->cancel();
            if (*timedOut) {
                promise.set_value({failure(websocket::Error::timeout, "TLS handshake"), nullptr});
                return;
            }
            if (e) {
                promise.set_value({failure(e, "TLS handshake", verifyDetail(*tls, e)), nullptr});
                return;
            }
            websocket::asyncHandshakeClient(
                std::move(*tls), u.host, u.path, options, deadline,
                [&](const websocket::Failure& refused,
                    std::shared_ptr<websocket::Connection> conn) {
                    if (refused)
                        promise.set_value(
                            {failure(refused.code, "WebSocket handshake", refused.reason),
                             nullptr});
                    else
                        promise.set_value({Failure{}, std::move(conn)});
                });
        });
    });
    auto [result, conn] = future.get();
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
