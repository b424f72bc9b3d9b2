// A Client pointed at a loopback TLS server whose CA it trusts, with every proxy
// variable cleared so tests start direct.
#pragma once

#include "app/client.hpp"
#include "support/dev_certs.hpp"
#include "support/environment.hpp"
#include "support/ws_server.hpp"
#include "websocket/handshake.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

namespace clienttest {

using testsupport::DevCerts;
using testsupport::WsServer;

inline std::string upgradeAnswer(websocket::TlsStream& stream) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    http::read(stream, buffer, request);
    auto response = websocket::makeUpgradeResponse(request.base());
    http::write(stream, response);
    return std::string(request[http::field::sec_websocket_key]);
}

} // namespace clienttest
