// The opening handshakes on a live TLS stream; the messages they exchange are
// made and checked in handshake.cpp.
#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// One opening handshake in flight, reading the peer's message with `Parser`; the
// timer closes the socket at the deadline.
template <class Parser> struct Handshake {
    Handshake(TlsStream s, Connection::Options options,
              std::chrono::steady_clock::time_point deadline, HandshakeHandler handler)
        : stream(std::move(s)), strand(asio::make_strand(stream.get_executor())), timer(strand),
          options(options), handler(std::move(handler)) {
        timer.expires_at(deadline);
    }
    // Declaration order matters: the strand is made from this stream's executor and the timer from
    // the strand, so each must be initialised before the next.
    TlsStream stream;
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    beast::flat_buffer buffer;
    Parser parser;
    Connection::Options options;
    HandshakeHandler handler;
    // Both flags are plain bools because the timer's wait and the I/O handlers all run on the
    // strand.
    bool timedOut = false;
    bool finished = false;
    Connection::HeaderList answerHeaders; // the client keeps the server's answer

    // `self` must own this object: the captured pointer keeps the state alive until the wait
    // completes or is cancelled.
    void armTimer(std::shared_ptr<Handshake> self) {
        timer.async_wait([self](boost::system::error_code ec) {
            // An expiry already queued when finish() cancels the timer still arrives without an
            // error; `finished` then stops it from touching a stream that may have moved into the
            // connection.
            if (ec || self->finished)
                return;
            // The handler is not called from here. Closing the socket makes the pending read or
            // write fail, and its completion calls finish(), which sees this flag.
            self->timedOut = true;
            boost::system::error_code ignored;
            self->stream.lowest_layer().close(ignored);
        });
    }

    // Gives the connection, with the bytes read past the HTTP message, or the
    // failure; only the first call counts.
    void finish(Failure failure) {
        if (finished)
            return;
        finished = true;
        timer.cancel();
        // Replaces the error that the closed socket caused, and also turns a success that
        // completes after the deadline into a timeout.
        if (timedOut)
            failure.code = make_error_code(Error::timeout);
        if (failure) {
            boost::system::error_code ignored;
            stream.lowest_layer().close(ignored);
            handler(std::move(failure), nullptr);
            return;
        }
        // The peer may send its first frames right behind the HTTP message, so one read can pick
        // up both; dropping these bytes would lose the start of the frame stream.
        const auto data = buffer.data();
        std::string leftover(static_cast<const char*>(data.data()), data.size());
        auto conn = Connection::create(std::move(stream), options, std::move(leftover));
        // Empty on the server side, where nothing fills the list.
        conn->keepUpgradeAnswerHeaders(std::move(answerHeaders));
        handler({}, std::move(conn));
    }
};

} // namespace

void asyncHandshakeClient(TlsStream stream, const std::string& hostAndPort,
                          const std::string& target, Connection::Options options,
                          std::chrono::steady_clock::time_point deadline,
                          HandshakeHandler handler) {
    struct State : Handshake<beast::http::response_parser<beast::http::string_body>> {
        using Handshake::Handshake;
        // Kept until the answer arrives, because the accept value is checked against the same key
        // that the request carried.
        std::string key = makeKey();
        UpgradeRequest request;
    };
    auto state = std::make_shared<State>(std::move(stream), options, deadline, std::move(handler));
    state->request = makeUpgradeRequest(hostAndPort, target, state->key);
    // An answer beyond either limit fails the read, so a server cannot make the buffers grow
    // without bound. The body allowance is for refusals, as a 101 has none.
    state->parser.header_limit(16 * 1024);
    state->parser.body_limit(64 * 1024);
    // Starting on the strand keeps the timer from firing while the first write is still being set
    // up. Each handler holds `state`, which keeps the request, buffer and parser alive during the
    // operations.
    asio::post(state->strand, [state] {
        state->armTimer(state);
        beast::http::async_write(
            state->stream, state->request,
            asio::bind_executor(state->strand, [state](boost::system::error_code ec, std::size_t) {
                if (ec)
                    return state->finish({ec});
                beast::http::async_read(
                    state->stream, state->buffer, state->parser,
                    asio::bind_executor(state->strand, [state](boost::system::error_code ec,
                                                               std::size_t) {
                        if (ec)
                            return state->finish({ec});
                        // Copied before finish(), which moves the list into the connection.
                        // Repeated fields stay separate entries in their order of arrival.
                        for (const auto& field : state->parser.get().base())
                            state->answerHeaders.emplace_back(std::string(field.name_string()),
                                                              std::string(field.value()));
                        state->finish(checkUpgradeResponse(state->parser.get().base(), state->key));
                    }));
            }));
    });
}

void asyncHandshakeServer(TlsStream stream, Connection::Options options,
                          std::chrono::steady_clock::time_point deadline, HandshakeHandler handler,
                          Connection::HeaderList extraHeaders) {
    struct State : Handshake<beast::http::request_parser<beast::http::empty_body>> {
        using Handshake::Handshake;
        UpgradeResponse response;
    };
    auto state = std::make_shared<State>(std::move(stream), options, deadline, std::move(handler));
    state->parser.header_limit(8 * 1024);
    asio::post(state->strand, [state, extraHeaders = std::move(extraHeaders)] {
        state->armTimer(state);
        beast::http::async_read(
            state->stream, state->buffer, state->parser,
            asio::bind_executor(
                state->strand, [state, extraHeaders](boost::system::error_code ec, std::size_t) {
                    if (ec)
                        return state->finish({ec});
                    state->response = makeUpgradeResponse(state->parser.get().base());
                    const bool accepted =
                        state->response.result() == beast::http::status::switching_protocols;
                    // Extra headers go out only with a 101, not with a 400 or 426. insert() adds a
                    // line beside an existing one of the same name instead of replacing it.
                    if (accepted)
                        for (const auto& [name, value] : extraHeaders)
                            state->response.insert(name, value);
                    // A refusal is written too, so the client learns the status before finish()
                    // closes the socket.
                    beast::http::async_write(
                        state->stream, state->response,
                        asio::bind_executor(
                            state->strand,
                            [state, accepted](boost::system::error_code ec, std::size_t) {
                                Failure failure{ec};
                                // A write error takes precedence; handshake_rejected is reported
                                // only once the refusal has been sent. The reason stays empty, so
                                // message() falls back to the category's text.
                                if (!failure && !accepted)
                                    failure.code = make_error_code(Error::handshake_rejected);
                                state->finish(std::move(failure));
                            }));
                }));
    });
}

} // namespace websocket
