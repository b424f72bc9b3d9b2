/*
 * Accepts TLS connections on its own thread and answers one request on each with whatever the
 * script returns. The constructor opens the listener, queues the first accept and starts the
 * thread; each accepted socket then gets its own serve() coroutine, so a stalled client does not
 * hold up the others. Request heads pass to the test's thread through a list under a mutex.
 */
#include "support/https_script_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The coroutine owns the socket, but `context` and `script` are references to the server's
// members, so it must not run on after the server is gone.
asio::awaitable<void> serve(tcp::socket socket, asio::ssl::context& context,
                            const HttpsScriptServer::Script& script,
                            std::function<void(const std::string&)> record) {
    boost::system::error_code ec;
    auto onError = asio::redirect_error(asio::use_awaitable, ec);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
    co_await stream.async_handshake(asio::ssl::stream_base::server, onError);
    if (ec)
        co_return; // e.g. a client that refused our certificate
    std::string buffer;
    const std::size_t headSize =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", onError);
    if (ec)
        co_return;
    // The read may bring in bytes beyond the blank line; headSize cuts them off.
    const std::string head = buffer.substr(0, headSize);
    // Recorded before the reply is made, so a test that has its answer already finds the request
    // in requests().
    record(head);
    const ScriptedReply reply = script(head);
    co_await asio::async_write(stream, asio::buffer(reply.bytes), onError);
    if (!ec && reply.ending == ScriptedReply::Ending::Stall) {
        // The client sends nothing more: this read ends when it gives up and closes.
        buffer.clear();
        co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", onError);
        co_return;
    }
    if (!ec && reply.ending == ScriptedReply::Ending::CloseNotify)
        co_await stream.async_shutdown(onError); // ends when the client closes too
    // DropTcp comes straight here, so the client sees TCP end without a close_notify.
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.lowest_layer().close(ec);
}

} // namespace

HttpsScriptServer::HttpsScriptServer(asio::ssl::context context, Script script)
    : context_(std::move(context)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      script_(std::move(script)) {
    port_ = acceptor_.local_endpoint().port();
    // An accept must be pending before the thread starts, as run() returns at once when there is
    // no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

HttpsScriptServer::~HttpsScriptServer() {
    // Stopping makes run() return without waiting for stalled clients; the join must follow,
    // before the members that the thread uses are destroyed.
    io_.stop();
    thread_.join();
}

void HttpsScriptServer::accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec)
            return;
        asio::co_spawn(io_,
                       serve(std::move(socket), context_, script_,
                             [this](const std::string& head) {
                                 std::lock_guard lock(mutex_);
                                 requests_.push_back(head);
                             }),
                       asio::detached);
        // Queues the next accept; after an error none is queued and the server takes no more
        // connections.
        accept();
    });
}

std::vector<std::string> HttpsScriptServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

} // namespace testsupport
