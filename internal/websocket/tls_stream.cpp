#include "websocket/tls_stream.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <climits>
#include <openssl/err.h>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#include <sys/socket.h>
#endif

namespace websocket {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

#ifdef _WIN32
int socketError() {
    return WSAGetLastError();
}
bool wouldBlock(int e) {
    return e == WSAEWOULDBLOCK || e == WSAEINTR;
}
constexpr int kSendFlags = 0;
#else
int socketError() {
    return errno;
}
bool wouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}
constexpr int kSendFlags = MSG_NOSIGNAL; // a peer that is gone is an error, not a signal
#endif

} // namespace

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a socket the
// peer has reset; this one sends without it and tells the stream what failed.
struct SocketBio {
    static TlsStream& streamOf(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, int size) {
        BIO_clear_retry_flags(bio);
        TlsStream& stream = streamOf(bio);
        if (stream.gathering_ || stream.outgoingLeft() != 0) {
            stream.outgoing_.append(data, static_cast<std::size_t>(size));
            return size;
        }
        return outcome(bio, ::send(stream.socket_.native_handle(), data, size, kSendFlags),
                       BIO_FLAGS_WRITE);
    }

    static int read(BIO* bio, char* data, int size) {
        BIO_clear_retry_flags(bio);
        return outcome(bio, ::recv(streamOf(bio).socket_.native_handle(), data, size, 0),
                       BIO_FLAGS_READ);
    }

    // The bytes moved, or -1: marked for a retry in `direction` when the socket would
    // block, otherwise with the socket's error kept for the stream.
    template <class Count> static int outcome(BIO* bio, Count n, int direction) {
        if (n >= 0)
            return static_cast<int>(n);
        const int e = socketError();
        if (wouldBlock(e))
            BIO_set_flags(bio, direction | BIO_FLAGS_SHOULD_RETRY);
        else
            streamOf(bio).lastSocketError_ = e;
        return -1;
    }

    static long ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        static BIO_METHOD* const made = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
            if (m) {
                BIO_meth_set_write(m, &SocketBio::write);
                BIO_meth_set_read(m, &SocketBio::read);
                BIO_meth_set_ctrl(m, &SocketBio::ctrl);
                BIO_meth_set_create(m, &SocketBio::create);
            }
            return m;
        }();
        return made;
    }
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
    BIO* bio = ssl_ ? BIO_new(SocketBio::method()) : nullptr;
    if (!bio)
        throwIf(error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
                "SSL_new");
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_.get(), bio, bio); // one BIO both ways, owned by the SSL object
    // Partial writes let a large write return once some records are out; buffers are
    // released whenever nothing is pending; read-ahead takes what has come per recv.
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                 SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(ssl_.get(), 1);
    // Room for several records per recv while data streams in; released when drained.
    SSL_set_default_read_buffer_len(ssl_.get(), 64 * 1024);
    prepareSocket();
}

TlsStream::TlsStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    prepareSocket();
}

void TlsStream::prepareSocket() {
    // OpenSSL sends each record of a flight on its own; with Nagle's algorithm the
    // kernel would hold a small record back until the one before it is acknowledged,
    // and a delayed acknowledgement makes that about 40 ms per exchange.
    error_code ignored; // a socket that is not open fails the first operation instead
    socket_.native_non_blocking(true, ignored);
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

// Records gathered and not sent yet move with the stream: they are the TLS session's
// own bytes, and the session goes on without them only broken.
TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::move(other.ssl_)),
      lastSocketError_(std::exchange(other.lastSocketError_, 0)),
      outgoing_(std::move(other.outgoing_)), outgoingSent_(std::exchange(other.outgoingSent_, 0)),
      gathering_(std::exchange(other.gathering_, false)),
      gatheredPlain_(std::exchange(other.gatheredPlain_, 0)) {
    other.outgoing_.clear();
    if (ssl_)
        BIO_set_data(SSL_get_rbio(ssl_.get()), this);
}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
    if (this != &other) {
        ssl_ = std::move(other.ssl_);
        socket_ = std::move(other.socket_);
        lastSocketError_ = std::exchange(other.lastSocketError_, 0);
        outgoing_ = std::move(other.outgoing_);
        other.outgoing_.clear();
        outgoingSent_ = std::exchange(other.outgoingSent_, 0);
        gathering_ = std::exchange(other.gathering_, false);
        gatheredPlain_ = std::exchange(other.gatheredPlain_, 0);
        if (ssl_)
            BIO_set_data(SSL_get_rbio(ssl_.get()), this);
    }
    return *this;
}

TlsStream::~TlsStream() = default;

void TlsStream::startHandshake(handshake_type type) {
    prepareSocket(); // the socket may have been opened since the stream was made
    if (!ssl_)
        return;
    if (type == handshake_type::client)
        SSL_set_connect_state(ssl_.get());
    else
        SSL_set_accept_state(ssl_.get());
}

TlsStream::Attempt TlsStream::outcomeOf(int result, std::size_t bytes) {
    using Want = Attempt::Want;
    switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_NONE:
        return {Want::nothing, {}, bytes};
    case SSL_ERROR_WANT_READ:
        return {Want::read, {}, 0};
    case SSL_ERROR_WANT_WRITE:
        return {Want::write, {}, 0};
    case SSL_ERROR_ZERO_RETURN: // the peer's close_notify
        return {Want::nothing, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL: {
        if (lastSocketError_ != 0)
            return {Want::nothing, error_code(lastSocketError_, asio::error::get_system_category()),
                    0};
        const unsigned long e = ERR_get_error();
        if (e != 0)
            return {Want::nothing, error_code(static_cast<int>(e), asio::error::get_ssl_category()),
                    0};
        return {Want::nothing, asio::ssl::error::stream_truncated, 0}; // EOF, no close_notify
    }
    default: {
        const unsigned long e = ERR_get_error();
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
        if (ERR_GET_LIB(e) == ERR_LIB_SSL &&
            ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return {Want::nothing, asio::ssl::error::stream_truncated, 0};
#endif
        return {Want::nothing, error_code(static_cast<int>(e), asio::error::get_ssl_category()), 0};
    }
    }
}

namespace {

// Before each OpenSSL call: no stale error of an earlier one may colour its outcome.
void clearErrors(int& lastSocketError) {
    ERR_clear_error();
    lastSocketError = 0;
}

} // namespace

TlsStream::Attempt TlsStream::tryHandshake() {
    if (!socket_.is_open())
        return {Attempt::Want::nothing, asio::error::bad_descriptor, 0};
    if (!ssl_)
        return {};
    clearErrors(lastSocketError_);
    return outcomeOf(SSL_do_handshake(ssl_.get()), 0);
}

TlsStream::Attempt TlsStream::tryRead(void* data, std::size_t size) {
    if (!socket_.is_open())
        return {Attempt::Want::nothing, asio::error::bad_descriptor, 0};
    if (size == 0)
        return {};
    if (!ssl_)
        return tryPlainRead(data, size);
    clearErrors(lastSocketError_);
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_.get(), data, size, &n); // before `n` is read
    return outcomeOf(result, n);
}

TlsStream::Attempt TlsStream::sendOutgoing() {
    while (outgoingLeft() != 0) {
        const auto n =
            ::send(socket_.native_handle(), outgoing_.data() + outgoingSent_,
                   static_cast<int>(std::min<std::size_t>(outgoingLeft(), INT_MAX)), kSendFlags);
        if (n < 0) {
            const int e = socketError();
            if (wouldBlock(e))
                return {Attempt::Want::write, {}, 0};
            return {Attempt::Want::nothing, error_code(e, asio::error::get_system_category()), 0};
        }
        outgoingSent_ += static_cast<std::size_t>(n);
    }
    // Released, not kept: thousands of idle connections must not each hold one.
    std::string().swap(outgoing_);
    outgoingSent_ = 0;
    return {};
}

TlsStream::Attempt TlsStream::tryWrite(const WriteBuffers& buffers) {
    if (!socket_.is_open())
        return {Attempt::Want::nothing, asio::error::bad_descriptor, 0};
    if (!ssl_)
        return tryPlainWrite(buffers);
    if (outgoingLeft() != 0) { // an earlier attempt's records first
        Attempt sent = sendOutgoing();
        if (sent.want != Attempt::Want::nothing || sent.error)
            return sent;
        const std::size_t taken = gatheredPlain_;
        gatheredPlain_ = 0;
        if (taken != 0)
            return {Attempt::Want::nothing, {}, taken};
    }
    if (buffers.count == 0)
        return {};
    // Enough for a few records per send; a larger write goes on in the next call.
    constexpr std::size_t kMostPerSend = 64 * 1024;
    std::size_t taken = 0;
    Attempt failed;
    gathering_ = true;
    for (std::size_t i = 0; i < buffers.count && taken < kMostPerSend; ++i) {
        const auto& b = buffers.items[i];
        const std::size_t size = std::min(b.size(), kMostPerSend - taken);
        clearErrors(lastSocketError_);
        std::size_t n = 0;
        const int result = SSL_write_ex(ssl_.get(), b.data(), size, &n); // before `n` is read
        if (result <= 0) {
            failed = outcomeOf(result, 0);
            break;
        }
        taken += n;
        if (n < size)
            break;
    }
    gathering_ = false;
    if (taken == 0 && (failed.want != Attempt::Want::nothing || failed.error))
        return failed;
    Attempt sent = sendOutgoing();
    if (sent.error)
        return sent;
    if (sent.want != Attempt::Want::nothing) {
        gatheredPlain_ = taken;
        return sent;
    }
    return {Attempt::Want::nothing, {}, taken};
}

TlsStream::Attempt TlsStream::tryPlainRead(void* data, std::size_t size) {
    const auto n = ::recv(socket_.native_handle(), static_cast<char*>(data),
                          static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    if (n > 0)
        return {Attempt::Want::nothing, {}, static_cast<std::size_t>(n)};
    if (n == 0)
        return {Attempt::Want::nothing, asio::error::eof, 0};
    const int e = socketError();
    if (wouldBlock(e))
        return {Attempt::Want::read, {}, 0};
    return {Attempt::Want::nothing, error_code(e, asio::error::get_system_category()), 0};
}

// One send per buffer until the socket takes less than it was given.
TlsStream::Attempt TlsStream::tryPlainWrite(const WriteBuffers& buffers) {
    std::size_t taken = 0;
    for (std::size_t i = 0; i < buffers.count; ++i) {
        const auto& b = buffers.items[i];
        const auto n =
            ::send(socket_.native_handle(), static_cast<const char*>(b.data()),
                   static_cast<int>(std::min<std::size_t>(b.size(), INT_MAX)), kSendFlags);
        if (n < 0) {
            const int e = socketError();
            if (taken != 0)
                break; // what went is reported; the error comes again with the next write
            if (wouldBlock(e))
                return {Attempt::Want::write, {}, 0};
            return {Attempt::Want::nothing, error_code(e, asio::error::get_system_category()), 0};
        }
        taken += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < b.size())
            break;
    }
    return {Attempt::Want::nothing, {}, taken};
}

TlsStream::Attempt TlsStream::tryShutdown() {
    if (!socket_.is_open())
        return {Attempt::Want::nothing, asio::error::bad_descriptor, 0};
    if (!ssl_) {
        error_code ignored; // the peer may be gone already; the socket closes next
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        return {};
    }
    if (outgoingLeft() != 0) { // close_notify goes after the records of a cut-off write
        Attempt sent = sendOutgoing();
        if (sent.want != Attempt::Want::nothing || sent.error)
            return sent;
    }
    clearErrors(lastSocketError_);
    int result = SSL_shutdown(ssl_.get());
    if (result == 0) // ours is out; now wait for the peer's
        result = SSL_shutdown(ssl_.get());
    if (result == 0)
        return {Attempt::Want::read, {}, 0};
    return outcomeOf(result, 0);
}

void TlsStream::shutdown(error_code& ec) {
    wait([this] { return tryShutdown(); }, ec);
}

void TlsStream::throwIf(const error_code& ec, const char* what) {
    if (ec)
        throw boost::system::system_error(ec, what);
}

} // namespace websocket
