/*
 * Takes one TLS connection through the handshake and a single request header, then decides what it
 * becomes: a websocket session, a download, or a short text answer and the end. Each step starts
 * the next from its completion handler, and one timer serves whichever wait is current. When
 * another session takes over, stream and slot move to it and handedOver_ is set, after which
 * close() and stop() leave the socket alone. A request can pass twice through download(), the
 * second time after waiting for the offer's acceptance.
 */
#include "relay/http_session.hpp"

#include "relay/address_key.hpp"
#include "relay/download_path.hpp"
#include "relay/download_session.hpp"
#include "relay/log.hpp"
#include "relay/messages.hpp"
#include "relay/metrics.hpp"
#include "relay/resume_range.hpp"
#include "relay/ws_session.hpp"
#include "websocket/handshake.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <unistd.h>

namespace relay {

namespace http = boost::beast::http;

namespace {

// A request header larger than this is no request of ours.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// In answer() this covers the write and the TLS close together; in upgrade() it covers the write
// of the 101 response.
constexpr std::chrono::seconds kAnswerWait{5};
// How long a download request for an offer whose acceptance has not arrived yet
// waits for it; the acceptance wakes it.
constexpr std::chrono::milliseconds kAcceptanceWait{5000};

// The io_context behind a connection's executor (its strand, as the server makes
// it); each thread of the pool runs one.
boost::asio::io_context* ioContextOf(const boost::asio::any_io_executor& executor) {
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    // target() gives null unless the executor holds exactly the type asked for, so both forms are
    // tried. A null result in the end means that the connection stays on its present thread.
    if (const auto* strand = executor.target<Strand>())
        return &strand->get_inner_executor().context();
    if (const auto* plain = executor.target<boost::asio::io_context::executor_type>())
        return &plain->context();
    return nullptr;
}

} // namespace

HttpSession::HttpSession(websocket::TlsStream stream, ContextPtr context, ConnectionSlot slot,
                         std::string address, std::string logName)
    : stream_(std::move(stream)), timer_(stream_.get_executor()), context_(std::move(context)),
      slot_(std::move(slot)), address_(std::move(address)), logName_(std::move(logName)) {}

void HttpSession::start() {
    start(std::chrono::steady_clock::now() + context_->limits.handshakeWait);
}

// The deadline is a point in time, not a duration, so whatever passes before the dispatched
// handler runs already counts against it.
void HttpSession::start(std::chrono::steady_clock::time_point deadline) {
    // Registry and slot both get a weak pointer, one for shutdown and one for eviction. It is the
    // pending handlers, each holding `self`, that keep the session alive.
    context_->sessions.add(weak_from_this());
    slot_.bind(weak_from_this());
    boost::asio::dispatch(stream_.get_executor(), [self = shared_from_this(), deadline] {
        // One limit for the TLS handshake and the request header together.
        self->timer_.expires_at(deadline);
        self->timer_.async_wait([self](const boost::system::error_code& ec) {
            // A cancelled wait arrives with an error and is ignored; only a real expiry is logged
            // and closes.
            if (!ec && !self->handedOver_) {
                logFrom(self->address_,
                        LogEvent("request_timed_out",
                                 "timed out " + self->logName_ + " before a complete request",
                                 LogLevel::warning)
                            .field("client", self->logName_));
                self->close();
            }
        });
        self->stream_.async_handshake(
            boost::asio::ssl::stream_base::server,
            [self](const boost::system::error_code& ec) { self->onHandshake(ec); });
    });
}

void HttpSession::stop() {
    boost::asio::post(stream_.get_executor(), [self = shared_from_this()] {
        if (!self->handedOver_)
            self->close();
    });
}

void HttpSession::onHandshake(const boost::system::error_code& ec) {
    // A timeout closes the socket, which ends the handshake with an error; the timer has logged it
    // by then, so nothing is added here.
    if (closed_)
        return;
    if (ec) {
        logFrom(address_, LogEvent("tls_handshake_failed",
                                   "TLS handshake failed with " + logName_ + ": " + ec.message(),
                                   LogLevel::warning)
                              .field("client", logName_)
                              .field("reason", ec.message()));
        close();
        return;
    }
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(0);
    // Only the header is read. Bytes that arrived behind it stay in buffer_, where upgrade() picks
    // them up.
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        std::size_t) { self->onRequest(ec); });
}

void HttpSession::onRequest(const boost::system::error_code& ec) {
    if (closed_)
        return;
    if (ec) {
        if (!isOrdinaryEnd(ec))
            logFrom(address_,
                    LogEvent("bad_request", "bad request from " + logName_ + ": " + ec.message(),
                             LogLevel::warning)
                        .field("client", logName_)
                        .field("reason", ec.message()));
        close();
        return;
    }
    // Ends the limit set in start(); answer(), upgrade() and awaitAcceptance() arm the timer again
    // for their own waits.
    timer_.cancel();
    const auto& request = parser_->get();
    const auto target = targetPath({request.target().data(), request.target().size()});
    if (context_->stopping) {
        close();
        return;
    }
    // No body is read, and upgrade() would take bytes behind the header for websocket frames. A
    // Content-Length of 0, or none, passes.
    if (parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0)) {
        answer(http::status::bad_request, "A request body is not accepted.\n");
        return;
    }
    if (target == "/ws" && slot_.provisional()) {
        // Admitted past its address's limit, for a download only.
        logRefusal("connection", "connection limit reached (only downloads pass)");
        metrics().refused(Refusal::downloadsOnly);
        answer(http::status::service_unavailable, "Too many connections from your address.\n");
    } else if (target == "/ws" && context_->refusingWebSockets) {
        logRefusal("connection", "draining");
        metrics().refused(Refusal::draining);
        answer(http::status::service_unavailable, "This relay is draining; try another.\n");
    } else if (target == "/ws") {
        upgrade();
    } else if (isDownloadTarget(target)) {
        download();
    } else {
        // The target itself stays out of the log: whatever its form, it may
        // hold a download key.
        logFrom(address_,
                LogEvent("not_found",
                         "not found: " + printable(std::string(request.method_string()), 16) +
                             " of a " + std::to_string(request.target().size()) +
                             "-byte target from " + logName_,
                         LogLevel::warning)
                    .clientText("method", request.method_string(), 16)
                    .field("target_bytes", request.target().size())
                    .field("client", logName_));
        metrics().refused(Refusal::notFound);
        answer(http::status::not_found, "Not found.\n");
    }
}

void HttpSession::logRefusal(std::string_view what, std::string_view reason) {
    // `what` serves both as the event's prefix and in the text: "download" gives
    // "download_refused" and "refused download from ...".
    logFrom(address_, LogEvent(std::string(what) + "_refused",
                               "refused " + std::string(what) + " from " + logName_ + ": " +
                                   std::string(reason),
                               LogLevel::warning)
                          .field("client", logName_)
                          .field("reason", reason));
}

// Neither the key nor the name is logged: the key is a secret.
void HttpSession::noSuchFile() {
    // A malformed path, an unknown key and an offer that has gone share this answer, so the
    // response does not tell which it was.
    logRefusal("download", "no such file");
    metrics().refused(Refusal::notFound);
    answer(http::status::not_found, "No such file.\n");
}

void HttpSession::upgrade() {
    const auto& request = parser_->get();
    auto response = websocket::makeUpgradeResponse(request.base());
    // Anything but a 101 is already a complete error response: it is sent with keep-alive off, and
    // the connection closes after it.
    if (response.result() != http::status::switching_protocols) {
        logRefusal("upgrade", response.body().substr(0, 80));
        response.keep_alive(false);
        response_ = std::make_shared<Response>(std::move(response));
        response_->prepare_payload();
        http::async_write(stream_, *response_,
                          [self = shared_from_this()](const boost::system::error_code&,
                                                      std::size_t) { self->close(); });
        return;
    }
    if (context_->limits.extensions)
        response.set(kExtensionsHeader, kExtensions);
    // Kept in a member because async_write only refers to the message, which must live until the
    // handler runs.
    response_ = std::make_shared<Response>(std::move(response));
    timer_.expires_after(kAnswerWait);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec && !self->handedOver_)
            self->close();
    });
    http::async_write(
        stream_, *response_,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            self->timer_.cancel();
            // Shutdown may have begun during the write, so `stopping` is checked again before a
            // websocket session is started.
            if (ec || self->closed_ || self->context_->stopping) {
                self->close();
                return;
            }
            // Frames the client sent right behind its request are in the buffer.
            std::string buffered = boost::beast::buffers_to_string(self->buffer_.data());
            // These bytes have already been taken off the TLS stream and cannot be read from it
            // again, so they must travel with it.
            websocket::Connection::Options options;
            options.role = websocket::Role::server;
            options.maxMessageSize = self->context_->limits.maxMessage;
            // From here a late timer or stop() finds the flag and keeps off the moved stream. The
            // slot moves too, so the connection stays counted.
            self->handedOver_ = true;
            auto connection = websocket::Connection::create(std::move(self->stream_), options,
                                                            std::move(buffered));
            logFrom(self->address_, LogEvent("websocket_open", "websocket open " + self->logName_)
                                        .field("client", self->logName_));
            WsSession::create(std::move(connection), self->context_, std::move(self->slot_),
                              self->address_, self->logName_)
                ->start();
        });
}

void HttpSession::download() {
    const auto& request = parser_->get();
    // Checked before the offer is touched, so a HEAD or POST does not claim it.
    if (request.method() != http::verb::get) {
        answer(http::status::method_not_allowed, "Only GET is served here.\n");
        return;
    }
    auto path = parseDownloadTarget(targetPath({request.target().data(), request.target().size()}));
    // Without the extensions a Range header is ignored, as it always was.
    if (context_->limits.extensions && request.count(http::field::range) > 0) {
        resumeDownload(path);
        return;
    }
    std::shared_ptr<Transfer> transfer;
    if (path)
        transfer = context_->channels.transfers().claim(path->key, path->name);
    // On the first pass a miss registers a wait and returns. Woken or timed out, download() runs
    // again with waitedForAcceptance_ set and claims once more; a second miss is the 404. If
    // awaitAcceptance() returns false, the 404 comes at once.
    if (!transfer && path && !waitedForAcceptance_ && awaitAcceptance(*path))
        return;
    // The wake and the timer can both be due. Whichever runs first clears this, and the other then
    // finds it null and does nothing.
    acceptanceWait_.reset();
    if (!transfer) {
        noSuchFile();
        return;
    }
    serve(std::move(transfer));
}

// 404 unless the offer is open here; 416 for any Range but "bytes=N-" and for an
// offer that cannot resume from N; else the resumed transfer's download, at once.
void HttpSession::resumeDownload(const std::optional<DownloadPath>& path) {
    const auto& request = parser_->get();
    // Asked before the Range is parsed, so a bad range for an unknown key gives 404 and not 416.
    if (!path || !context_->channels.transfers().isOpen(path->key, path->name)) {
        noSuchFile();
        return;
    }
    std::optional<std::uint64_t> from;
    // Two Range headers leave `from` empty and end in the 416 below, even if each would parse on
    // its own.
    if (request.count(http::field::range) == 1) {
        const auto value = request[http::field::range];
        from = parseResumeRange({value.data(), value.size()});
    }
    if (!from) {
        logRefusal("download", "a range other than one from an offset to the end");
        answer(http::status::range_not_satisfiable, "Only a range \"bytes=N-\" is served.\n");
        return;
    }
    auto r = context_->channels.resume(path->key, path->name, *from);
    using Outcome = Channels::Resume::Outcome;
    // The offer can go between isOpen() and resume(), so not found is handled here again.
    if (r.outcome == Outcome::notFound) {
        noSuchFile();
        return;
    }
    if (r.outcome == Outcome::refused) {
        logRefusal("download", "cannot resume: " + r.why);
        answer(http::status::range_not_satisfiable, "This download cannot resume from there.\n");
        return;
    }
    serve(std::move(r.transfer));
}

void HttpSession::serve(std::shared_ptr<Transfer> transfer) {
    // Bounded by the accepted offers, so not counted against the address.
    slot_.becomeDownload();
    handedOver_ = true;
    // Copied now because `transfer` is moved away below. Running the download on this executor's
    // io_context lets one thread serve both upload and download.
    const auto home = transfer->info().uploadExecutor;
    const bool moved = moveToThreadOf(home);
    auto session = std::make_shared<DownloadSession>(std::move(stream_), context_, std::move(slot_),
                                                     std::move(transfer), logName_);
    // After a move the stream's executor belongs to another thread, so start() is posted there;
    // otherwise this is already the right one.
    if (moved)
        boost::asio::post(session->executor(), [session] { session->start(); });
    else
        session->start();
}

// Waits once, up to kAcceptanceWait, for the offer's acceptance: the hub wakes the
// request when it comes (or the offer goes), and the request is looked at again.
bool HttpSession::awaitAcceptance(const DownloadPath& path) {
    waitedForAcceptance_ = true;
    auto wait = std::make_shared<AcceptanceWait>();
    wait->addressKey = addressKey(address_);
    // The weak pointer keeps a wait that is still registered from holding a finished request
    // alive. A wake may come before acceptanceWait_ is stored below; being posted to this
    // connection's strand, it runs only after the present handler has returned.
    wait->wake = [weak = weak_from_this()] {
        if (auto self = weak.lock())
            boost::asio::post(self->stream_.get_executor(), [self] {
                if (self->acceptanceWait_ && !self->closed_) {
                    self->timer_.cancel();
                    self->download();
                }
            });
    };
    if (!context_->channels.transfers().awaitAcceptance(path.key, path.name, wait))
        return false;
    acceptanceWait_ = std::move(wait);
    timer_.expires_after(kAcceptanceWait);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec && self->acceptanceWait_ && !self->closed_)
            self->download();
    });
    return true;
}

bool HttpSession::moveToThreadOf(const boost::asio::any_io_executor& home) {
    auto* target = ioContextOf(home);
    // When either context is unknown, or both are the same, the download simply runs where the
    // connection is now.
    if (!target || target == ioContextOf(stream_.get_executor()))
        return false;
    // Nothing is pending on the socket now, so it can change hands: its descriptor
    // leaves this context's reactor and joins the other's, the TLS session stays.
    auto& socket = stream_.next_layer();
    boost::system::error_code ec;
    // assign() needs to know whether the socket is IPv4 or IPv6, and the endpoint can only be
    // asked for while the socket still has its descriptor.
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec)
        return false;
    boost::asio::ip::tcp::socket there(boost::asio::make_strand(*target));
    const auto fd = socket.release(ec);
    if (ec)
        return false;
    there.assign(protocol, fd, ec);
    // The old socket has given the descriptor up and a failed assign() does not take it, so nobody
    // owns it and it is closed by hand.
    if (ec) {
        ::close(fd);
        return false; // the download then fails at its first write
    }
    // The new socket object has no record of the descriptor's non-blocking mode, so the mode is
    // set again.
    there.native_non_blocking(true, ec);
    // The executor comes along with the socket, so a session built on stream_ afterwards runs on
    // the other context.
    socket = std::move(there);
    return true;
}

void HttpSession::answer(http::status status, std::string body) {
    response_ = std::make_shared<Response>(status, 11);
    response_->set(http::field::server, "ferrovane-relay");
    response_->set(http::field::content_type, "text/plain; charset=utf-8");
    response_->keep_alive(false);
    response_->body() = std::move(body);
    // Derives Content-Length from the body, so the body has to be set first.
    response_->prepare_payload();
    timer_.expires_after(kAnswerWait);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec)
            self->close();
    });
    http::async_write(
        stream_, *response_,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            if (ec || self->closed_) {
                self->close();
                return;
            }
            // The TLS close lets the client tell a complete answer from a broken one. The timer is
            // still running, so a client that never replies to it is dropped.
            self->stream_.async_shutdown(
                [self](const boost::system::error_code&) { self->close(); });
        });
}

void HttpSession::close() {
    // Several handlers may end up here for one connection, so a second call does nothing.
    if (closed_ || handedOver_)
        return;
    // Closing the socket ends pending operations with an error; their handlers then look at
    // closed_ and do not go on to the next step.
    closed_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    stream_.next_layer().close(ignored);
}

} // namespace relay
