// A TLS server on a free loopback port that answers every HTTP request with
// bytes the test scripts, including answers no proper server would give: a
// body cut short of its Content-Length, a connection dropped without TLS
// close_notify. For anything a real web server can do, prefer HttpsNginx.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ScriptedReply {
    enum class Ending {
        CloseNotify, // TLS close_notify, then the TCP connection closes
        DropTcp,     // the TCP connection closes with no TLS close_notify
        Stall,       // nothing more is sent; the connection stays open until the client goes
    };
    std::string bytes; // written as they are: status line, headers, body
    Ending ending = Ending::CloseNotify;
};

class HttpsScriptServer {
public:
    // `script` gets the request head (up to the blank line) and runs on the
    // server's own thread.
    using Script = std::function<ScriptedReply(const std::string& requestHead)>;

    HttpsScriptServer(boost::asio::ssl::context context, Script script);
    ~HttpsScriptServer();
    HttpsScriptServer(const HttpsScriptServer&) = delete;
    HttpsScriptServer& operator=(const HttpsScriptServer&) = delete;

    unsigned short port() const { return port_; }
    std::string endpoint() const { return "localhost:" + std::to_string(port_); }
    // The heads of the requests received so far.
    std::vector<std::string> requests() const;

private:
    void accept();

    boost::asio::io_context io_;
    boost::asio::ssl::context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    Script script_;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

} // namespace testsupport
