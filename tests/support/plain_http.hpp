// Plain HTTP/1.1 on loopback for tests: one request on a fresh connection, read
// to the server's close, with a limit on every wait. For the relay's metrics
// listener and Prometheus's API, which speak no TLS.
#pragma once

#include <chrono>
#include <string>

namespace testsupport {

struct PlainAnswer {
    int status = 0;      // 0: no answer (refused, cut or timed out)
    std::string headers; // the status line and headers as sent
    std::string body;
};

// Sends `request` as it is to 127.0.0.1:port and reads what comes back until
// the server closes.
PlainAnswer plainExchange(unsigned short port, const std::string& request,
                          std::chrono::seconds limit = std::chrono::seconds(30));

// GET `target` with "Connection: close".
PlainAnswer plainGet(unsigned short port, const std::string& target);

// `text` percent-encoded for a query string.
std::string queryEscape(const std::string& text);

} // namespace testsupport
