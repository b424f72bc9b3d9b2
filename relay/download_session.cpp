/*
 * Streams one transfer to a downloader as an HTTP response over TLS. pump() pulls what the
 * transfer has and writes it, onWritten() reports the bytes and pumps again, and when nothing is
 * ready the loop rests until wake() restarts it. These steps run on the stream's strand, so the
 * flags need no lock; wake() and stop() only post to it. writing_ keeps to one write at a time.
 * The end is either finish(), with a TLS close, or cut(), without one.
 */
#include "relay/download_session.hpp"

#include "relay/content_disposition.hpp"
#include "relay/log.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

namespace relay {

namespace {

// Time allowed for the TLS close after a complete body.
constexpr std::chrono::seconds kShutdownWait{5};

// Content-Length counts the 44 bytes of the text, its final newline included; if the text changes,
// the number must change with it.
constexpr std::string_view kConflict = "HTTP/1.1 409 Conflict\r\n"
                                       "Server: ferrovane-relay\r\n"
                                       "Content-Type: text/plain; charset=utf-8\r\n"
                                       "Content-Length: 44\r\n"
                                       "Cache-Control: no-store\r\n"
                                       "Connection: close\r\n\r\n"
                                       "The sender cannot send the file from there.\n";

// An offset above 0 makes it a 206: with size 1000 and start 400 the length is 600 and the range
// reads "bytes 400-999/1000", the last position being inclusive. From 0 it is a 200 without
// Content-Range.
std::string responseHeader(const Transfer::Info& info) {
    std::string h = info.start > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    h += "Server: ferrovane-relay\r\n"
         "Content-Type: ";
    h += info.mediaType;
    h += "\r\nContent-Length: ";
    h += std::to_string(info.size - info.start);
    if (info.start > 0) {
        h += "\r\nContent-Range: bytes ";
        h += std::to_string(info.start) + "-" + std::to_string(info.size - 1) + "/" +
             std::to_string(info.size);
    }
    // Saved, never shown: the peer chose the type, and the relay's origin must
    // not render its HTML or SVG.
    h += "\r\nContent-Disposition: ";
    h += contentDisposition(info.name);
    h += "\r\nCache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "Connection: close\r\n\r\n";
    return h;
}

} // namespace

DownloadSession::DownloadSession(websocket::TlsStream stream, ContextPtr context,
                                 ConnectionSlot slot, std::shared_ptr<Transfer> transfer,
                                 std::string logName)
    : stream_(std::move(stream)), timer_(stream_.get_executor()), context_(std::move(context)),
      slot_(std::move(slot)), transfer_(std::move(transfer)), logName_(std::move(logName)) {}

void DownloadSession::start() {
    context_->sessions.add(weak_from_this());
    // Built before attach(): once the transfer knows this session it may wake it, and pump() then
    // sends header_.
    header_ = responseHeader(transfer_->info());
    if (!transfer_->attach(shared_from_this())) {
        boost::asio::dispatch(stream_.get_executor(),
                              [self = shared_from_this()] { self->failed(); });
        return;
    }
    const auto& info = transfer_->info();
    log(LogEvent("download_started",
                 "download started channel=" + printable(info.channelId) + " by " + logName_ +
                     " size=" + std::to_string(info.size) +
                     (info.start > 0 ? " from=" + std::to_string(info.start) : std::string()))
            .clientText("channel", info.channelId)
            .field("client", logName_)
            .field("size", info.size)
            .field("from", info.start));
    boost::asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->pump(); });
}

void DownloadSession::wake() {
    // Posted, so it never runs inside the caller, whichever thread that is on.
    boost::asio::post(stream_.get_executor(), [self = shared_from_this()] {
        if (self->closed_)
            return;
        // A failure cuts at once, even while a write is stuck on a reader that
        // has stopped reading.
        if (self->transfer_->state() == Transfer::State::failed)
            self->failed();
        else if (!self->writing_)
            self->pump();
    });
}

void DownloadSession::stop() {
    boost::asio::post(stream_.get_executor(), [self = shared_from_this()] {
        // The transfer fails with this reason first. A write that cut() breaks off ends with an
        // error, but onWritten() then sees closed_ and does not report the download as lost.
        self->transfer_->fail(TransferFailure::stopping, "relay stopping");
        self->cut();
    });
}

void DownloadSession::pump() {
    if (closed_ || writing_)
        return;
    auto p = transfer_->pull();
    using Kind = Transfer::Pull::Kind;
    if (p.kind == Kind::failed) {
        failed();
        return;
    }
    // A transfer can be complete while the header is still unsent. That pass falls through, writes
    // the header, and a later pump() finishes.
    if (p.kind == Kind::complete && headerSent_) {
        finish();
        return;
    }
    // A resumed download's header waits for its first data.
    if (p.kind == Kind::wait && (headerSent_ || transfer_->resumed()))
        return; // woken when blocks arrive

    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(p.chunks.size() + 1);
    if (!headerSent_) {
        buffers.emplace_back(header_.data(), header_.size());
        headerSent_ = true;
    }
    std::size_t dataBytes = 0;
    // The buffers only point into the chunks, so inFlight_ holds them until onWritten() clears it.
    inFlight_ = std::move(p.chunks);
    for (auto& c : inFlight_) {
        auto d = c.data();
        buffers.emplace_back(d.data(), d.size());
        dataBytes += d.size();
    }
    // What the socket takes at once is written here; only the rest waits for it.
    boost::system::error_code ec;
    const std::size_t now = stream_.writeNow(buffers, ec);
    writing_ = true;
    boost::beast::buffers_suffix<std::vector<boost::asio::const_buffer>> rest(buffers);
    // With a 200-byte header and a 1000-byte chunk, 700 bytes taken at once leave the chunk's last
    // 500 for async_write. dataBytes stays 1000: the header is not counted, and the batch is
    // reported as a whole.
    rest.consume(now);
    if (ec || boost::beast::buffer_bytes(rest) == 0) {
        onWritten(ec, dataBytes); // and on to the next
        return;
    }
    boost::asio::async_write(
        stream_, rest,
        [self = shared_from_this(), dataBytes](const boost::system::error_code& ec, std::size_t) {
            self->onWritten(ec, dataBytes);
        });
}

void DownloadSession::onWritten(const boost::system::error_code& ec, std::size_t dataBytes) {
    writing_ = false;
    // Cleared before the closed_ check, so the chunks are let go even when the session was cut
    // during the write.
    inFlight_.clear();
    if (closed_)
        return;
    if (ec) {
        transfer_->fail(TransferFailure::downloadLost, "download connection lost: " + ec.message());
        cut();
        return;
    }
    if (dataBytes)
        transfer_->written(dataBytes);
    pump();
}

void DownloadSession::finish() {
    // From here pump() and wake() do nothing while the TLS close is under way; the timer closes
    // the socket if the peer does not answer in time.
    closed_ = true;
    timer_.expires_after(kShutdownWait);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) {
            boost::system::error_code ignored;
            self->stream_.next_layer().close(ignored);
        }
    });
    stream_.async_shutdown([self = shared_from_this()](const boost::system::error_code&) {
        self->timer_.cancel();
        boost::system::error_code ignored;
        self->stream_.next_layer().close(ignored);
    });
}

void DownloadSession::failed() {
    if (conflicting_)
        return; // it ends when the answer is out
    // Only an untouched response can still become a 409; once the header has begun to go out, no
    // other status can be sent.
    if (transfer_->resumed() && !headerSent_ && !writing_ && !closed_)
        conflict();
    else
        cut();
}

void DownloadSession::conflict() {
    // writing_ and headerSent_ keep pump() from sending the 206 header as well, and conflicting_
    // keeps a repeated failure from cutting this answer short.
    conflicting_ = true;
    headerSent_ = true;
    writing_ = true;
    boost::asio::async_write(
        stream_, boost::asio::buffer(kConflict),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            self->writing_ = false;
            if (ec || self->closed_)
                self->cut();
            else
                self->finish();
        });
}

void DownloadSession::cut() {
    // closed_ alone is not enough to return: finish() sets it with the socket still open, and a
    // stop() during the TLS close must still end it.
    if (closed_ && !stream_.next_layer().is_open())
        return;
    closed_ = true;
    timer_.cancel();
    // No TLS close: the body simply stops short of its Content-Length.
    boost::system::error_code ignored;
    stream_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.next_layer().close(ignored);
}

} // namespace relay
