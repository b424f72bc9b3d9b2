// A TLS stream over a TCP socket with the shape of Asio's `ssl::stream` (the parts this
// code base uses), built to cost little while idle.
//
// Asio's stream keeps four 17 KiB buffers per connection for as long as it lives: two
// of its own and the two halves of the BIO pair between it and OpenSSL. Here OpenSSL
// reads and writes the non-blocking socket itself through a small BIO, and the stream
// waits for readiness with `async_wait`; with SSL_MODE_RELEASE_BUFFERS an idle
// connection then holds no record buffer at all. The records of one write (of up to
// 16 buffers) leave in one send, and a read takes what has come, up to 64 KiB.
//
// Rules as for any Asio stream: at most one read and one write (or a handshake or a
// shutdown) at a time. All OpenSSL calls of one stream must be serialised: give every
// operation a handler bound to one strand (or run the executor on one thread). A
// handler is never called from inside the call that started its operation.
//
// Made without a context, the stream carries the bytes as they are (no TLS): for a
// listener that only a balancer reaches, which has ended the clients' TLS already.
// The handshake then does nothing and the shutdown sends the TCP FIN.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <openssl/ssl.h>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace websocket {

class TlsStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = boost::asio::ip::tcp::socket;
    using native_handle_type = SSL*;
    using handshake_type = boost::asio::ssl::stream_base::handshake_type;

    // Takes the connected socket (switched to non-blocking mode, without Nagle's delay)
    // and a new SSL object of `context`, which may be dropped afterwards: the SSL object
    // holds its own reference.
    TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
    // Plain text over the socket (prepared as above).
    explicit TlsStream(boost::asio::ip::tcp::socket socket);
    TlsStream(TlsStream&& other) noexcept;
    TlsStream& operator=(TlsStream&& other) noexcept;
    ~TlsStream();

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    SSL* native_handle() noexcept { return ssl_.get(); } // null for plain text
    // Whether bytes already taken off the socket wait to be read.
    bool hasPending() const noexcept { return ssl_ && SSL_has_pending(ssl_.get()); }
    // The shutdown then sends our close_notify without waiting for the peer's.
    void skipPeerShutdown() noexcept {
        if (ssl_)
            SSL_set_shutdown(ssl_.get(), SSL_RECEIVED_SHUTDOWN);
    }
    next_layer_type& next_layer() noexcept { return socket_; }
    const next_layer_type& next_layer() const noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_; }
    const lowest_layer_type& lowest_layer() const noexcept { return socket_; }

    // What one attempt of an OpenSSL call came to: done (with an error or a byte count),
    // or waiting for the socket to become readable or writable.
    struct Attempt {
        enum class Want { nothing, read, write } want = Want::nothing;
        boost::system::error_code error;
        std::size_t bytes = 0;
    };

    // Up to this many buffers of one write are encrypted together and leave in one send.
    static constexpr std::size_t kMaxGathered = 16;
    struct WriteBuffers {
        std::array<boost::asio::const_buffer, kMaxGathered> items;
        std::size_t count = 0;
    };

    Attempt tryHandshake();
    Attempt tryRead(void* data, std::size_t size);
    Attempt tryWrite(const WriteBuffers& buffers);
    Attempt tryShutdown();

    // ---- asynchronous operations (Asio completion tokens) ------------------------

    template <class Token> auto async_handshake(handshake_type type, Token&& token) {
        startHandshake(type);
        return run<void(boost::system::error_code)>([](TlsStream& s) { return s.tryHandshake(); },
                                                    std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        auto buffer = firstNonEmpty<boost::asio::mutable_buffer>(buffers);
        return run<void(boost::system::error_code, std::size_t)>(
            [buffer](TlsStream& s) { return s.tryRead(buffer.data(), buffer.size()); },
            std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return run<void(boost::system::error_code, std::size_t)>(
            [gathered = gather(buffers)](TlsStream& s) { return s.tryWrite(gathered); },
            std::forward<Token>(token));
    }

    template <class Token> auto async_shutdown(Token&& token) {
        return run<void(boost::system::error_code)>([](TlsStream& s) { return s.tryShutdown(); },
                                                    std::forward<Token>(token));
    }

    // Writes what the socket takes now, without waiting, from the front of `buffers`:
    // the bytes written (0 with an error, or when nothing went). Bytes encrypted but
    // not yet sent are not counted; the next write of the same bytes sends them first.
    template <class Buffers>
    std::size_t writeNow(const Buffers& buffers, boost::system::error_code& ec) {
        std::size_t total = 0;
        boost::beast::buffers_suffix<Buffers> rest(buffers);
        for (;;) {
            const WriteBuffers gathered = gather(rest);
            if (gathered.count == 0)
                return total;
            const Attempt attempt = tryWrite(gathered);
            ec = attempt.error;
            if (ec || attempt.want != Attempt::Want::nothing)
                return ec ? 0 : total;
            total += attempt.bytes;
            rest.consume(attempt.bytes);
        }
    }

    // ---- blocking operations (for threads outside the executor) ------------------
    // Both forms of each: Beast's synchronous stream traits ask for them.

    void shutdown(boost::system::error_code& ec);

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        auto buffer = firstNonEmpty<boost::asio::mutable_buffer>(buffers);
        return wait([&] { return tryRead(buffer.data(), buffer.size()); }, ec);
    }
    template <class Buffers> std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        throwIf(ec, "read_some");
        return n;
    }

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        const WriteBuffers gathered = gather(buffers);
        return wait([&] { return tryWrite(gathered); }, ec);
    }
    template <class Buffers> std::size_t write_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        throwIf(ec, "write_some");
        return n;
    }

private:
    friend struct SocketBio;

    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };

    // Retries one OpenSSL call until it no longer waits for the socket. The first
    // attempt runs inside the initiating call; an outcome reached there is posted, so
    // that the handler never runs inside it.
    template <class Signature, class Step> struct Operation {
        TlsStream& stream;
        Step step;
        bool started = false;
        std::optional<Attempt> outcome;

        template <class Self> void operator()(Self& self, boost::system::error_code ec = {}) {
            if (!outcome && !ec) {
                Attempt attempt = step(stream);
                if (attempt.want != Attempt::Want::nothing) {
                    started = true;
                    stream.socket_.async_wait(attempt.want == Attempt::Want::read
                                                  ? boost::asio::socket_base::wait_read
                                                  : boost::asio::socket_base::wait_write,
                                              std::move(self));
                    return;
                }
                outcome = attempt;
            } else if (!outcome) {
                outcome = Attempt{Attempt::Want::nothing, ec, 0};
            }
            if (!started) {
                started = true;
                boost::asio::post(std::move(self));
                return;
            }
            finish(self, *outcome);
        }

        template <class Self> static void finish(Self& self, const Attempt& a) {
            if constexpr (std::is_same_v<Signature, void(boost::system::error_code)>)
                self.complete(a.error);
            else
                self.complete(a.error, a.bytes);
        }
    };

    template <class Signature, class Step, class Token> auto run(Step step, Token&& token) {
        return boost::asio::async_compose<Token, Signature>(
            Operation<Signature, Step>{*this, std::move(step), false, std::nullopt}, token,
            socket_);
    }

    template <class Step> std::size_t wait(Step step, boost::system::error_code& ec) {
        for (;;) {
            Attempt attempt = step();
            if (attempt.want == Attempt::Want::nothing) {
                ec = attempt.error;
                return attempt.bytes;
            }
            socket_.wait(attempt.want == Attempt::Want::read ? boost::asio::socket_base::wait_read
                                                             : boost::asio::socket_base::wait_write,
                         ec);
            if (ec)
                return 0;
        }
    }

    // As Asio's SSL stream: one buffer at a time, the first that is not empty.
    template <class Buffer, class Buffers> static Buffer firstNonEmpty(const Buffers& buffers) {
        auto it = boost::asio::buffer_sequence_begin(buffers);
        const auto end = boost::asio::buffer_sequence_end(buffers);
        for (; it != end; ++it) {
            Buffer b(*it);
            if (b.size() != 0)
                return b;
        }
        return Buffer();
    }

    template <class Buffers> static WriteBuffers gather(const Buffers& buffers) {
        WriteBuffers gathered;
        auto it = boost::asio::buffer_sequence_begin(buffers);
        const auto end = boost::asio::buffer_sequence_end(buffers);
        for (; it != end && gathered.count < kMaxGathered; ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() != 0)
                gathered.items[gathered.count++] = b;
        }
        return gathered;
    }

    // Sends the records waiting in `outgoing_`; Want::write while some are left.
    Attempt sendOutgoing();
    std::size_t outgoingLeft() const { return outgoing_.size() - outgoingSent_; }

    void startHandshake(handshake_type type);
    void prepareSocket();
    Attempt outcomeOf(int result, std::size_t bytes);
    Attempt tryPlainRead(void* data, std::size_t size);
    Attempt tryPlainWrite(const WriteBuffers& buffers);
    static void throwIf(const boost::system::error_code& ec, const char* what);

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<SSL, SslFree> ssl_;
    int lastSocketError_ = 0; // what the socket said when the BIO last failed (0: nothing)

    // A write's records are gathered here and leave in one send rather than one each.
    // While any wait, every record OpenSSL writes joins them, to keep their order.
    std::string outgoing_;
    std::size_t outgoingSent_ = 0;
    bool gathering_ = false;
    std::size_t gatheredPlain_ = 0; // what the write waiting for `outgoing_` took in
};

} // namespace websocket
