// A new TLS connection until it knows what it is: the TLS handshake and one
// HTTP request header, both within the handshake limit. "/ws" with a valid
// upgrade becomes a WebSocket session, "/download/<key>/<name>" a download;
// everything else gets a short error answer and the connection is closed.
#pragma once

#include "relay/context.hpp"
#include "relay/download_path.hpp"
#include "relay/node_transfers.hpp"
#include "websocket/connection.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace relay {

class HttpSession : public Stoppable, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(websocket::TlsStream stream, ContextPtr context, ConnectionSlot slot,
                std::string address, std::string logName);

    // The TLS handshake and the request must be done by `deadline`; by default
    // the handshake limit from now.
    void start();
    void start(std::chrono::steady_clock::time_point deadline);
    void stop() override;

private:
    using Request = boost::beast::http::request_parser<boost::beast::http::empty_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    void onHandshake(const boost::system::error_code& ec);
    void onRequest(const boost::system::error_code& ec);
    void upgrade();
    void download();
    // A download with a Range header, on a relay with the extensions: a resume.
    void resumeDownload(const std::optional<DownloadPath>& path);
    // The connection becomes the download of `transfer`.
    void serve(std::shared_ptr<Transfer> transfer);
    bool awaitAcceptance(const DownloadPath& path);
    // Moves the connection to the thread that serves `home`; false when it stays.
    bool moveToThreadOf(const boost::asio::any_io_executor& home);
    void answer(boost::beast::http::status status, std::string body);
    // "refused <what> from <client>: <reason>", the event "<what>_refused".
    void logRefusal(std::string_view what, std::string_view reason);
    // 404 for a download that names no file open here.
    void noSuchFile();
    void close();

    websocket::TlsStream stream_;
    boost::asio::steady_timer timer_;
    ContextPtr context_;
    ConnectionSlot slot_;
    const std::string address_;
    const std::string logName_;
    boost::beast::flat_buffer buffer_;
    bool waitedForAcceptance_ = false;
    std::shared_ptr<AcceptanceWait> acceptanceWait_; // while waiting
    std::optional<Request> parser_;
    std::shared_ptr<Response> response_;
    bool handedOver_ = false; // the stream now belongs to another session
    bool closed_ = false;
};

} // namespace relay
