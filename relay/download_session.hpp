// One download: the HTTPS response for an accepted offer. The header goes out
// at once with Content-Length set to the offered size; the body is written as
// the uploader's blocks arrive, one write at a time. When the transfer fails
// the connection is cut before the body is complete, so the downloader sees a
// failed transfer and never a complete-looking file.
//
// A resumed transfer answers 206 with the rest of the file from its start, and its
// header waits for the first data: until then the uploader may still refuse to
// send from there, and the download then hears 409 instead.
#pragma once

#include "relay/context.hpp"
#include "relay/transfer.hpp"
#include "websocket/connection.hpp"

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <vector>

namespace relay {

class DownloadSession : public TransferSink,
                        public Stoppable,
                        public std::enable_shared_from_this<DownloadSession> {
public:
    DownloadSession(websocket::TlsStream stream, ContextPtr context, ConnectionSlot slot,
                    std::shared_ptr<Transfer> transfer, std::string logName);

    // Binds the transfer and starts the response.
    void start();
    // The strand every step of the download runs on.
    websocket::TlsStream::executor_type executor() { return stream_.get_executor(); }

    void wake() override;
    void stop() override;

private:
    void pump();
    void onWritten(const boost::system::error_code& ec, std::size_t dataBytes);
    void finish();
    void cut();
    // A resumed transfer that failed before its first byte: 409 and the end.
    void conflict();
    // Fails the download: 409 while a resumed one has sent nothing, else cut.
    void failed();

    websocket::TlsStream stream_;
    boost::asio::steady_timer timer_;
    ContextPtr context_;
    ConnectionSlot slot_;
    std::shared_ptr<Transfer> transfer_;
    const std::string logName_;

    // Touched only on the strand.
    std::string header_; // sent with the first write
    bool headerSent_ = false;
    bool writing_ = false;
    bool closed_ = false;
    bool conflicting_ = false; // the 409 is on its way
    std::vector<Transfer::Chunk> inFlight_;
};

} // namespace relay
