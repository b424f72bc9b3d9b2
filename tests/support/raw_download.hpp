// A download by hand over TLS, on plain OpenSSL and a blocking socket: exactly the
// request a test writes (one Range header, two, or none), the answer's head as it
// came, the body read as far as the test wants, and a cut where it wants (a TCP
// reset, no TLS close), which is what a broken network does to a download.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace testsupport {

class RawDownload {
public:
    // Connects to 127.0.0.1 at the port of `endpoint` ("host:port") and sends
    // "GET `target`" with the header lines `headers` ("Name: value"). A
    // `receiveBuffer` above 0 is set as SO_RCVBUF before connecting, so that the
    // bytes waiting unread in this socket stay bounded.
    RawDownload(const std::string& endpoint, const std::string& target,
                const std::vector<std::string>& headers = {}, int receiveBuffer = 0);
    ~RawDownload();
    RawDownload(const RawDownload&) = delete;
    RawDownload& operator=(const RawDownload&) = delete;

    bool ok() const { return ssl_ != nullptr; }
    const std::string& error() const { return error_; }
    // The receive buffer the system gave the socket (SO_RCVBUF as read back).
    int receiveBuffer() const { return receiveBuffer_; }

    // Waits for the answer's head; its status (0 when none came).
    int readHead();
    const std::string& head() const { return head_; }
    // A header's value (the name in any case); empty when it is not there.
    std::string header(const std::string& name) const;

    // Reads the body until it holds `total` bytes or the connection ends; its size.
    std::size_t readBody(std::size_t total);
    // Reads until the server closes; true when it closed with a TLS close.
    bool readToEnd();
    const std::string& body() const { return body_; }

    // Ends the connection at once with a reset.
    void cut();

private:
    void open(const std::string& endpoint, const std::string& target,
              const std::vector<std::string>& headers, int receiveBuffer);
    void fail(std::string why);
    // One read into the body (or the head's buffer); false at the end.
    bool readSome(std::string& into, bool& cleanEnd);

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    int receiveBuffer_ = 0;
    std::string error_;
    std::string head_;
    std::string body_;
};

} // namespace testsupport
