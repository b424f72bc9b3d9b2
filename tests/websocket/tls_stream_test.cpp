// The TLS stream on real sockets over loopback: how a connection's end reaches a
// reader, a peer that resets its end, and the Asio rules a caller relies on.
#include "loopback.hpp"

#include <array>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/socket.h>

namespace {

using namespace wstest;
using boost::system::error_code;
using websocket::TlsStream;
using tcp = asio::ip::tcp;

// A client and a server stream on one io_context, run by the test thread.
class TlsStreamTest : public ::testing::Test {
protected:
    testsupport::DevCerts certs;
    asio::ssl::context serverTls = certs.serverContext();
    asio::ssl::context clientTls = clientContext(certs.files().ca);
    asio::io_context io;
    std::optional<TlsStream> server;
    std::optional<TlsStream> client;

    void SetUp() override {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket near(io);
        near.connect(acceptor.local_endpoint());
        server.emplace(acceptor.accept(), serverTls);
        client.emplace(std::move(near), clientTls);
        SSL_set1_host(client->native_handle(), "localhost");

        error_code serverEc = asio::error::would_block, clientEc = asio::error::would_block;
        server->async_handshake(TlsStream::handshake_type::server,
                                [&](error_code ec) { serverEc = ec; });
        client->async_handshake(TlsStream::handshake_type::client,
                                [&](error_code ec) { clientEc = ec; });
        runUntil([&] {
            return serverEc != asio::error::would_block && clientEc != asio::error::would_block;
        });
        ASSERT_FALSE(serverEc) << serverEc.message();
        ASSERT_FALSE(clientEc) << clientEc.message();
    }

    template <class Done> void runUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(done()) << "the operation did not complete in time";
    }

    // The server's next read, run to its end.
    std::pair<error_code, std::string> serverRead(std::size_t size = 4096) {
        std::string data(size, '\0');
        std::optional<std::pair<error_code, std::size_t>> done;
        server->async_read_some(asio::buffer(data),
                                [&](error_code ec, std::size_t n) { done.emplace(ec, n); });
        runUntil([&] { return done.has_value(); });
        data.resize(done ? done->second : 0);
        return {done ? done->first : error_code(asio::error::timed_out), data};
    }

    // What the client reads, `size` bytes, once `written` is also true.
    std::string clientReadAll(std::size_t size, const bool& written) {
        std::string got;
        std::array<char, 20000> chunk{};
        std::function<void()> readNext = [&] {
            client->async_read_some(asio::buffer(chunk), [&](error_code e, std::size_t n) {
                ASSERT_FALSE(e) << e.message();
                got.append(chunk.data(), n);
                if (got.size() < size)
                    readNext();
            });
        };
        readNext();
        runUntil([&] { return written && got.size() == size; });
        return got;
    }

    // Many buffers, more than one call gathers and more than the socket takes while
    // the peer does not read: what writeNow counts went out, and a write of the rest
    // (the records it encrypted but could not send come first) completes the stream in
    // order, also when the stream has been moved in between.
    void writeNowThenTheRest(bool moveBetween);
};

TEST_F(TlsStreamTest, dataCrossesBothWays) {
    error_code ec;
    asio::write(*client, asio::buffer(std::string("hello")), ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(serverRead().second, "hello");

    // More than a record and more than the socket takes at once: partial writes resume.
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + 3);
    bool written = false;
    asio::async_write(*server, asio::buffer(big), [&](error_code e, std::size_t n) {
        EXPECT_FALSE(e);
        EXPECT_EQ(n, big.size());
        written = true;
    });
    EXPECT_TRUE(clientReadAll(big.size(), written) == big);
}

void TlsStreamTest::writeNowThenTheRest(bool moveBetween) {
    std::vector<std::string> pieces;
    std::string whole;
    for (int i = 0; i < 24; ++i) {
        pieces.push_back(std::string(20000 + 37 * i, static_cast<char>('A' + i % 26)));
        whole += pieces.back();
    }
    std::vector<asio::const_buffer> buffers;
    for (const auto& p : pieces)
        buffers.emplace_back(asio::buffer(p));
    // Small socket buffers, so that the socket cannot take it all.
    server->next_layer().set_option(asio::socket_base::send_buffer_size(16384));
    client->next_layer().set_option(asio::socket_base::receive_buffer_size(16384));
    error_code ec;
    const std::size_t skip = server->writeNow(buffers, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_GT(skip, 0u);
    EXPECT_LT(skip, whole.size()) << "the socket took everything: the test shows nothing";
    if (moveBetween) {
        TlsStream moved(std::move(*server));
        server.emplace(std::move(moved));
    }
    server->next_layer().set_option(asio::socket_base::send_buffer_size(1 << 20));
    client->next_layer().set_option(asio::socket_base::receive_buffer_size(1 << 20));
    boost::beast::buffers_suffix<std::vector<asio::const_buffer>> rest(buffers);
    rest.consume(skip);
    bool written = false;
    asio::async_write(*server, rest, [&](error_code e, std::size_t) {
        EXPECT_FALSE(e) << e.message();
        written = true;
    });
    EXPECT_TRUE(clientReadAll(whole.size(), written) == whole);
}

TEST_F(TlsStreamTest, writeNowTakesWhatFitsAndAWriteOfTheRestCompletesIt) {
    writeNowThenTheRest(false);
}

TEST_F(TlsStreamTest, recordsNotYetSentMoveWithTheStream) {
    writeNowThenTheRest(true);
}

// How the other side ended decides whether what arrived is known to be whole.
TEST_F(TlsStreamTest, theWayThePeerEndsReachesTheReader) {
    struct Case {
        const char* name;
        bool closeNotify;
        error_code expected;
    };
    const Case cases[] = {
        {"close_notify, then the socket closes", true, asio::error::eof},
        {"the socket closes without close_notify", false, asio::ssl::error::stream_truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.closeNotify) {
            SSL_set_shutdown(client->native_handle(), SSL_RECEIVED_SHUTDOWN);
            error_code ec;
            client->shutdown(ec);
            EXPECT_FALSE(ec) << ec.message();
        }
        // FIN only: a close() with the server's unread session tickets would be a reset.
        client->next_layer().shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(serverRead().first, c.expected);
    }
}

// Writing to a peer that has reset its end is an error to report, never a signal that
// ends the whole process.
TEST_F(TlsStreamTest, aPeerThatResetsItsEndFailsTheWriteWithoutEndingTheProcess) {
    const linger abort{1, 0};
    ASSERT_EQ(setsockopt(client->next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &abort,
                         sizeof abort),
              0);
    client->next_layer().close(); // sends a reset
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const std::string block(64 * 1024, 'x');
    error_code ec;
    for (int i = 0; i < 100 && !ec; ++i)
        asio::write(*server, asio::buffer(block), ec);
    EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
        << ec.message();
}

// Asio's rule: a handler never runs inside the call that starts its operation, even when
// the data is already decrypted and waiting.
TEST_F(TlsStreamTest, aReadThatCanFinishAtOnceStillCompletesLater) {
    error_code ec;
    asio::write(*client, asio::buffer(std::string("one")), ec);
    asio::write(*client, asio::buffer(std::string("two")), ec);
    ASSERT_FALSE(ec);
    std::string first;
    while (first.size() < 3) {
        auto [e, data] = serverRead(3 - first.size());
        ASSERT_FALSE(e);
        first += data;
    }
    EXPECT_EQ(first, "one");

    std::array<char, 16> buffer{};
    std::optional<std::size_t> read;
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // "two" has surely arrived
    server->async_read_some(asio::buffer(buffer), [&](error_code e, std::size_t n) {
        EXPECT_FALSE(e);
        read = n;
    });
    EXPECT_FALSE(read.has_value());
    runUntil([&] { return read.has_value(); });
    EXPECT_EQ(std::string(buffer.data(), *read), "two");
}

TEST_F(TlsStreamTest, closingTheSocketEndsAWaitingRead) {
    std::array<char, 16> buffer{};
    std::optional<error_code> result;
    server->async_read_some(asio::buffer(buffer), [&](error_code e, std::size_t) { result = e; });
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(result.has_value());
    server->next_layer().close();
    runUntil([&] { return result.has_value(); });
    EXPECT_EQ(*result, asio::error::operation_aborted);
}

} // namespace
