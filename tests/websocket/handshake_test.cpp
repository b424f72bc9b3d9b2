// The opening handshake as values: the key and accept value, the request we
// send, the answers we accept, and the answers a server of ours gives.
#include "websocket/error.hpp"
#include "websocket/handshake.hpp"

#include <boost/beast/http/write.hpp>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace http = boost::beast::http;
using websocket::Error;

// The key goes in as its base64 text, not decoded, so one known pair of key and accept value pins
// the whole computation, from the hash input to the padding.
TEST(Handshake, acceptValueOfTheRfcExample) {
    EXPECT_EQ(websocket::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Two draws show up a constant key. Each is then checked for its shape and put through the request
// builder and the server's own check, so what makeKey gives has to be what makeUpgradeResponse
// accepts.
TEST(Handshake, keysAreFreshSixteenByteNonces) {
    const std::string a = websocket::makeKey();
    const std::string b = websocket::makeKey();
    EXPECT_NE(a, b);
    for (const auto& key : {a, b}) {
        // 16 bytes in base64: 22 characters and "==".
        ASSERT_EQ(key.size(), 24u);
        // The size has to be asserted first: substr(22) throws on a string shorter than 22
        // characters, which would end the test with an exception instead of a plain failure.
        EXPECT_EQ(key.substr(22), "==");
        // The padding is part of the searched text, so '=' belongs to the allowed set. The result
        // npos means that no character falls outside it.
        EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789+/="),
                  std::string::npos);
        // A server of ours takes it.
        websocket::UpgradeRequest req = websocket::makeUpgradeRequest("h:1", "/ws", key);
        EXPECT_EQ(websocket::makeUpgradeResponse(req.base()).result(),
                  http::status::switching_protocols);
    }
}

// The serialized text is compared as a whole, so an additional header, another order or a change
// in spelling fails here, even where a server would still accept the request.
TEST(Handshake, requestHasExactlyTheRequiredHeaders) {
    const auto req =
        websocket::makeUpgradeRequest("relay.example:443", "/ws", "dGhlIHNhbXBsZSBub25jZQ==");
    std::ostringstream text;
    text << req;
    EXPECT_EQ(text.str(), "GET /ws HTTP/1.1\r\n"
                          "Host: relay.example:443\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n"
                          "\r\n");
}

TEST(Handshake, tokenListsAreMatchedWholeAndWithoutCase) {
    // Each row is a header value, the token sought and whether it should be found. The value is
    // split at commas and trimmed of spaces and tabs: "\tupgrade\t, close" gives "upgrade" and
    // "close", and the first matches. "upgrades" and "websocket/13" only contain the token, and
    // ",," has nothing but empty elements, so these do not match.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"Upgrade", "upgrade", true},
        {"UPGRADE", "upgrade", true},
        {"keep-alive, Upgrade", "upgrade", true},
        {"keep-alive,Upgrade ", "upgrade", true},
        {"\tupgrade\t, close", "upgrade", true},
        {"upgrades", "upgrade", false},
        {"keep-alive", "upgrade", false},
        {"", "upgrade", false},
        {",,", "upgrade", false},
        {"WebSocket", "websocket", true},
        {"websocket/13", "websocket", false},
    };
    // The quotes in the failure text make an empty value, or blanks at its ends, visible.
    for (const auto& [list, token, found] : cases)
        EXPECT_EQ(websocket::headerHasToken(list, token), found) << '"' << list << '"';
}

// Each case starts from a fresh, complete answer and changes one aspect of it, so a rejection can
// only come from that change. The first row changes nothing and shows that the starting answer is
// itself accepted.
TEST(Handshake, checksEveryPartOfTheAnswer) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    using Edit = std::function<void(http::response_header<>&)>;
    const std::tuple<const char*, Edit, bool> cases[] = {
        {"the plain answer", [](auto&) {}, true},
        {"tokens in other case",
         [](auto& r) {
             // set replaces a field that is already there, so the answer still has one Upgrade and
             // one Connection header after the edit.
             r.set(http::field::upgrade, "WebSocket");
             r.set(http::field::connection, "UPGRADE");
         },
         true},
        {"more tokens", [](auto& r) { r.set(http::field::connection, "keep-alive, upgrade"); },
         true},
        {"status 200", [](auto& r) { r.result(http::status::ok); }, false},
        {"status 400", [](auto& r) { r.result(http::status::bad_request); }, false},
        {"status 302", [](auto& r) { r.result(http::status::found); }, false},
        {"no Upgrade", [](auto& r) { r.erase(http::field::upgrade); }, false},
        {"Upgrade of another protocol", [](auto& r) { r.set(http::field::upgrade, "h2c"); }, false},
        {"no Connection", [](auto& r) { r.erase(http::field::connection); }, false},
        {"Connection without upgrade",
         [](auto& r) { r.set(http::field::connection, "keep-alive"); }, false},
        {"no accept value", [](auto& r) { r.erase(http::field::sec_websocket_accept); }, false},
        {"accept of another key",
         [](auto& r) {
             // This value is well formed but belongs to a different key, so only a comparison with
             // the value for our own key can reject it.
             r.set(http::field::sec_websocket_accept,
                   websocket::acceptValue("AQIDBAUGBwgJCgsMDQ4PEA=="));
         },
         false},
        {"the key itself as accept",
         [&](auto& r) { r.set(http::field::sec_websocket_accept, key); }, false},
        {"a granted extension",
         [](auto& r) { r.set(http::field::sec_websocket_extensions, "permessage-deflate"); },
         false},
        {"a granted subprotocol",
         [](auto& r) { r.set(http::field::sec_websocket_protocol, "chat"); }, false},
    };
    for (const auto& [name, edit, accepted] : cases) {
        SCOPED_TRACE(name);
        http::response_header<> r;
        // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1 and the
        // 10 used further down is HTTP/1.0.
        r.version(11);
        r.result(http::status::switching_protocols);
        r.set(http::field::upgrade, "websocket");
        r.set(http::field::connection, "Upgrade");
        r.set(http::field::sec_websocket_accept, websocket::acceptValue(key));
        // The edit has to come after the fields are filled in, since several edits erase or
        // replace one of them.
        edit(r);
        const auto failure = websocket::checkUpgradeResponse(r, key);
        if (accepted) {
            // A Failure converts to true when something went wrong, so an accepted answer has to
            // give one that is false and has an empty message.
            EXPECT_FALSE(failure) << failure.reason;
            EXPECT_TRUE(failure.message().empty());
        } else {
            // Every rejection has the same code. What sets them apart for a reader is the reason,
            // so it must not be empty.
            EXPECT_EQ(failure.code, Error::handshake_rejected);
            EXPECT_FALSE(failure.reason.empty());
            EXPECT_EQ(failure.message(), failure.reason);
        }
    }
}

TEST(FailureTest, saysItsReasonOrElseItsCodesMessage) {
    const websocket::Failure none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.message(), "");
    // With no reason of its own, a failure falls back to the text of its error code. It still
    // counts as a failure, because that depends on the code and not on the reason.
    const websocket::Failure bare{Error::timeout, ""};
    EXPECT_TRUE(bare);
    EXPECT_EQ(bare.message(), "timed out");
    const websocket::Failure told{Error::handshake_rejected, "server answered 404 Not Found"};
    EXPECT_TRUE(told);
    EXPECT_EQ(told.message(), "server answered 404 Not Found");
}

// The server side is tested in the same way: a valid request, one edit, and the status it should
// lead to. Successful answers also go through checkUpgradeResponse, which ties the two halves of
// the handshake together.
TEST(Handshake, serverAnswersEachRequest) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    using Edit = std::function<void(http::request_header<>&)>;
    // A missing or different version gives upgrade_required; the other faults give bad_request.
    // The key of 20 characters is proper base64 but decodes to 20 / 4 * 3 = 15 bytes, so only a
    // check of the decoded length catches it.
    const std::tuple<const char*, Edit, http::status> cases[] = {
        {"a valid upgrade", [](auto&) {}, http::status::switching_protocols},
        {"Connection with more tokens",
         [](auto& r) { r.set(http::field::connection, "keep-alive, Upgrade"); },
         http::status::switching_protocols},
        {"POST", [](auto& r) { r.method(http::verb::post); }, http::status::bad_request},
        {"HTTP/1.0", [](auto& r) { r.version(10); }, http::status::bad_request},
        {"no Upgrade", [](auto& r) { r.erase(http::field::upgrade); }, http::status::bad_request},
        {"Upgrade of another protocol", [](auto& r) { r.set(http::field::upgrade, "h2c"); },
         http::status::bad_request},
        {"no Connection", [](auto& r) { r.erase(http::field::connection); },
         http::status::bad_request},
        {"no key", [](auto& r) { r.erase(http::field::sec_websocket_key); },
         http::status::bad_request},
        {"a key of 15 bytes",
         [](auto& r) { r.set(http::field::sec_websocket_key, "AQIDBAUGBwgJCgsMDQ4P"); },
         http::status::bad_request},
        {"a key that is no base64",
         [](auto& r) { r.set(http::field::sec_websocket_key, "!!!!!!!!!!!!!!!!!!!!!!=="); },
         http::status::bad_request},
        {"version 8", [](auto& r) { r.set(http::field::sec_websocket_version, "8"); },
         http::status::upgrade_required},
        {"no version", [](auto& r) { r.erase(http::field::sec_websocket_version); },
         http::status::upgrade_required},
    };
    for (const auto& [name, edit, status] : cases) {
        SCOPED_TRACE(name);
        auto req = websocket::makeUpgradeRequest("localhost:443", "/ws", key);
        edit(req.base());
        const auto res = websocket::makeUpgradeResponse(req.base());
        EXPECT_EQ(res.result(), status);
        if (status == http::status::switching_protocols) {
            EXPECT_EQ(res[http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
            EXPECT_FALSE(websocket::checkUpgradeResponse(res.base(), key));
            // Our client rejects an answer that grants an extension or a subprotocol, so the
            // server must not send either header.
            EXPECT_EQ(res.count(http::field::sec_websocket_extensions), 0u);
            EXPECT_EQ(res.count(http::field::sec_websocket_protocol), 0u);
        } else {
            // A refusal explains itself in the body and announces that the connection ends, and
            // our own client has to read it as a rejected handshake.
            EXPECT_FALSE(res.body().empty());
            EXPECT_EQ(res[http::field::connection], "close");
            EXPECT_EQ(websocket::checkUpgradeResponse(res.base(), key).code,
                      Error::handshake_rejected);
        }
        // A client refused for its version learns from this header which one to use instead.
        if (status == http::status::upgrade_required) {
            EXPECT_EQ(res[http::field::sec_websocket_version], "13");
        }
    }
}

} // namespace
