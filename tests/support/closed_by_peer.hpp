// Whether a server closed a test's TCP connection without answering.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <poll.h>

namespace testsupport {

// Whether the peer closes `socket` within the limit (end of file or reset).
inline bool closedByPeer(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1)
        return false;
    char byte;
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

} // namespace testsupport
