// SendTheFile against a loopback server that collects what arrives: block
// layout and numbering, the bytes, the console lines, and what a failed read or
// write leaves out.
#include "app/protocol.hpp"
#include "client_fixture.hpp"
#include "e2ee/key_agreement.hpp"
#include "e2ee/records.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <future>
#include <gmock/gmock.h>

namespace clienttest {
namespace {

// Uploads whole files, plain and sealed, over a real loopback connection and compares the blocks,
// the console line and the result with what the server read. A second thread usually plays the
// server, because SendTheFile writes on the test's thread and its writes could stall if nobody
// read. Received is what such a thread hands back through its future, so it is looked at after
// get(). Where an upload fails, no FileSent marks its end; there a message "marker", written after
// it, tells the server that the client has nothing more to say.
struct Received {
    std::vector<std::string> messages;
    std::string data;      // the blocks' data joined
    bool fileSent = false; // the last message was "FileSent <id>"
    std::error_code error;
};

// Reads "FileBlock " messages, checking header and numbering, until "FileSent ".
Received collectUpload(websocket::Connection& conn, const std::string& channelId) {
    Received r;
    const std::string fileSent = app::composeFileSent(channelId);
    for (std::uint64_t block = 0;; ++block) {
        auto got = conn.read();
        if (got.error) {
            r.error = got.error;
            return r;
        }
        // Kept before the test for FileSent, so that message counts too: a complete upload leaves
        // one message more than it has blocks.
        r.messages.push_back(got.payload);
        if (got.payload == fileSent) {
            r.fileSent = true;
            return r;
        }
        std::string header;
        app::appendFileBlockHeader(header, channelId, block);
        EXPECT_EQ(got.payload.compare(0, header.size(), header), 0) << "block " << block;
        // The subtraction is unsigned, so a message shorter than its header gives a huge number
        // and fails here.
        EXPECT_LE(got.payload.size() - header.size(), 32768u);
        EXPECT_GT(got.payload.size(), header.size()) << "a block carries 1 to 32768 bytes";
        r.data.append(got.payload, header.size());
    }
}

// Gives each test one connected client and the server's end of its connection. Members are
// destroyed in reverse order, so the client goes before the server and the server before its
// certificates.
class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before the client is made, so that no proxy from the surrounding environment
        // comes between it and the loopback server.
        env.clearProxies();
        client = app::NewClient(app::endpointUrl(server.endpoint()));
        ASSERT_FALSE(client->InitWebSocket());
        conn = server.nextConnection();
        ASSERT_TRUE(conn);
    }

    DevCerts certs;
    testsupport::TrustCa trust{certs.files().ca};
    testsupport::ScopedEnv env;
    WsServer server{certs};
    std::unique_ptr<app::Client> client;
    std::shared_ptr<websocket::Connection> conn;
    testsupport::TempDir dir;
};

TEST_F(UploadTest, sendsEveryByteInNumberedBlocks) {
    const std::string channel = "7f3c2a10-5b7e-4c1d-9a8e-1f2b3c4d5e6f";
    // The block count is the size divided by 32768, rounded up: 32769 bytes take two, 11 * 32768 +
    // 5 = 360453 take twelve. An empty file has no block at all, just FileSent.
    const struct {
        std::size_t size;
        std::size_t blocks;
    } cases[] = {{0, 0}, {1, 1}, {32768, 1}, {32769, 2}, {11 * 32768 + 5, 12}};
    for (const auto& c : cases) {
        const auto path = dir / ("file-" + std::to_string(c.size));
        const auto bytes = testsupport::randomBytes(c.size, static_cast<unsigned>(c.size));
        testsupport::writeFile(path, bytes);

        auto received =
            std::async(std::launch::async, [&] { return collectUpload(*conn, channel); });
        testing::internal::CaptureStdout();
        const auto result = client->SendTheFile(path.string(), channel);
        const std::string out = testing::internal::GetCapturedStdout();
        auto r = received.get();

        EXPECT_TRUE(result.complete) << c.size;
        EXPECT_EQ(result.blocks, c.blocks);
        EXPECT_EQ(result.bytesSent, c.size);
        EXPECT_EQ(out, "EOF\n");
        EXPECT_TRUE(r.fileSent);
        EXPECT_EQ(r.messages.size(), c.blocks + 1);
        // Comparing digests keeps a failure readable; the data itself would be printed in full.
        EXPECT_EQ(testsupport::sha256Hex(r.data), testsupport::sha256Hex(bytes)) << c.size;
    }
}

// A sealed offer's upload: the record stream goes out in full blocks (only the last
// may be shorter), numbered as for a plain file, and opens to the file's own bytes;
// what the upload reports (bytes, digest) is of those bytes.
TEST_F(UploadTest, aSealedFileGoesOutAsItsRecordsInFullBlocks) {
    std::error_code error;
    auto a = e2ee::KeyPair::generate(error);
    auto b = e2ee::KeyPair::generate(error);
    ASSERT_TRUE(a && b);
    // Each side agrees with the other's commitment and public key and with the same channel id, so
    // the receiver can open what the sender seals.
    auto sender = a->agree("abc", b->commitmentText(), b->publicKeyText(), error);
    auto receiver = b->agree("abc", a->commitmentText(), a->publicKeyText(), error);
    ASSERT_TRUE(sender && receiver);
    // Sizes around the record size of 65536 plain bytes, each record adding 16: an empty file
    // still has one record of 16, 65536 bytes become 65552, and 65537 need a second record and
    // become 65569.
    for (const std::size_t size : {0u, 1u, 65536u, 65537u, 200000u}) {
        SCOPED_TRACE(size);
        const auto path = dir / ("sealed-" + std::to_string(size));
        const auto bytes = testsupport::randomBytes(size, static_cast<unsigned>(size) + 3);
        testsupport::writeFile(path, bytes);
        auto offer = sender->sealOffer(size, "text/plain", "n.txt", error);
        ASSERT_TRUE(offer);
        const auto cipherSize = e2ee::cipherSize(size);
        ASSERT_EQ(offer->cipherSize, cipherSize);

        auto received = std::async(std::launch::async, [&] { return collectUpload(*conn, "abc"); });
        testing::internal::CaptureStdout();
        app::TransferOptions options;
        options.sha256 = true;
        const auto result =
            client->SendTheFile(path.string(), "abc", options, {offer->fileKey, size});
        const std::string out = testing::internal::GetCapturedStdout();
        auto r = received.get();

        EXPECT_EQ(out, "EOF\n");
        EXPECT_TRUE(result.complete);
        EXPECT_TRUE(r.fileSent);
        EXPECT_EQ(result.bytesSent, size);
        EXPECT_EQ(result.sha256, testsupport::sha256Hex(bytes));
        ASSERT_EQ(r.data.size(), cipherSize);
        // Blocks are cut without regard to records: the 65552 bytes of one full record go out as
        // two full blocks and one of 16 bytes.
        EXPECT_EQ(result.blocks, (cipherSize + 32767) / 32768)
            << "every block but the last is full";
        EXPECT_EQ(r.data.find(bytes.substr(0, 64)), size == 0 ? 0 : std::string::npos);

        // The receiver takes the file key from the sealed name instead of from the sender's offer
        // object, so the key's own way to the other side is tested as well.
        auto opened = receiver->openOffer(offer->sealedName, error);
        ASSERT_TRUE(opened);
        std::string plain;
        e2ee::RecordOpener opener(opened->fileKey, size, [&](std::string_view piece) {
            plain.append(piece);
            return true;
        });
        EXPECT_FALSE(opener.open(r.data));
        EXPECT_FALSE(opener.finish());
        EXPECT_TRUE(plain == bytes);
    }
}

TEST(SealedPlainBytesTest, countsTheFilesOwnBytesInAPrefixOfItsRecords) {
    // Each full record holds 65536 bytes of the file followed by 16 that do not count. 65552 is
    // thus still 65536, and 65553 takes in the first byte of the second record. For 200000 bytes
    // the fourth record starts at 196656, so 200047 gives 196608 + 3391 = 199999; 200048 reaches
    // the full size, and the last 16 bytes add nothing.
    const struct {
        std::uint64_t cipher, plainSize, plain;
    } cases[] = {
        {0, 200000, 0},
        {16, 0, 0},
        {65536, 200000, 65536},
        {65552, 200000, 65536},
        {65553, 200000, 65537},
        {200047, 200000, 199999},
        {200048, 200000, 200000},
        {200064, 200000, 200000},
        {17, 1, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::sealedPlainBytes(c.cipher, c.plainSize), c.plain)
            << c.cipher << " of " << c.plainSize;
}

// A file that is no longer the size its sealed offer announced cannot be that
// offer's records: nothing says it was sent.
TEST_F(UploadTest, aSealedFileThatChangedSizeIsNotSent) {
    e2ee::FileKey key;
    key.bytes.fill(7);
    for (const std::size_t offered : {1000u, 100000u}) {
        // A single byte either way has to be noticed, in a file of one record as in one of two.
        for (const std::size_t now : {offered - 1, offered + 1}) {
            SCOPED_TRACE(std::to_string(offered) + " -> " + std::to_string(now));
            const auto path = dir / "changed";
            testsupport::writeFile(path, testsupport::randomBytes(now));
            testing::internal::CaptureStdout();
            const auto result = client->SendTheFile(path.string(), "abc", {}, {key, offered});
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_FALSE(result.complete);
            EXPECT_THAT(out, testing::StartsWith("Error: reading file failed:  the file changed "
                                                 "since it was offered"));
            ASSERT_FALSE(client->WriteMessage("marker"));
            // Blocks may have gone out before the difference was noticed, so they are allowed
            // here; they waited in the connection until this loop. Reading up to the marker also
            // empties the connection for the next size.
            for (;;) {
                auto got = conn->read();
                ASSERT_FALSE(got.error);
                if (got.payload == "marker")
                    break;
                EXPECT_NE(got.payload, "FileSent abc");
            }
        }
    }
}

TEST_F(UploadTest, blockMessagesCarryTheHeaderThenTheRawBytes) {
    const auto path = dir / "xyz";
    testsupport::writeFile(path, "xyz");
    auto received = std::async(std::launch::async, [&] { return collectUpload(*conn, "abc"); });
    testing::internal::CaptureStdout();
    EXPECT_TRUE(client->SendTheFile(path.string(), "abc").complete);
    testing::internal::GetCapturedStdout();
    auto r = received.get();
    ASSERT_EQ(r.messages.size(), 2u);
    // The header ends with a space and a line feed, 17 bytes here, and the three bytes of data
    // follow without any encoding.
    EXPECT_EQ(r.messages[0], std::string("FileBlock abc 0 \nxyz"));
    EXPECT_EQ(r.messages[0].size(), 20u);
    EXPECT_EQ(r.messages[1], "FileSent abc");
}

TEST_F(UploadTest, pathThatCannotBeOpenedSendsNothing) {
    for (const std::string& path : {std::string(), (dir / "missing").string()}) {
        testing::internal::CaptureStdout();
        const auto result = client->SendTheFile(path, "abc");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(result.complete);
        EXPECT_EQ(out, "Error: opening file failed:  No such file or directory\n") << path;
    }
    // Nothing was sent: the next message the server sees is this one.
    ASSERT_FALSE(client->WriteMessage("marker"));
    EXPECT_EQ(conn->read().payload, "marker");
}

TEST_F(UploadTest, readErrorIsReportedAndNotAnnouncedAsComplete) {
    // A folder opens for reading but every read of it fails.
    testing::internal::CaptureStdout();
    const auto result = client->SendTheFile(dir.path().string(), "abc");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(out, "Error: reading file failed:  Is a directory\n");
    ASSERT_FALSE(client->WriteMessage("marker"));
    EXPECT_EQ(conn->read().payload, "marker") << "no FileSent went out";
}

TEST_F(UploadTest, brokenConnectionStopsTheUploadWithoutFileSent) {
    const auto path = dir / "big";
    // 256 blocks, far more than the one that is read. A small file could be written in full before
    // the client noticed the closed connection.
    testsupport::writeFile(path, testsupport::randomBytes(8 << 20));
    auto breaker = std::async(std::launch::async, [&] {
        auto first = conn->read();
        conn->close(); // the relay goes away after the first block
        return first;
    });
    testing::internal::CaptureStdout();
    const auto result = client->SendTheFile(path.string(), "abc");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(breaker.get().error);
    EXPECT_FALSE(result.complete);
    EXPECT_LT(result.bytesSent, 8u << 20);
    // rfind from position 0 tests for a prefix. The system's text after it depends on how the
    // break shows up, so it is left open.
    EXPECT_EQ(out.rfind("Error: sending file failed:  ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line, then it stops: " << out;
    EXPECT_EQ(out.find("EOF"), std::string::npos);
}

TEST_F(UploadTest, theRelaysFailureNoticeStopsTheUploadAndIsReadAfterwardsInOrder) {
    // 512 blocks, so the notice can arrive long before the end, and the limit of half the size
    // below leaves room for blocks already under way.
    const std::size_t size = 16u << 20;
    const auto path = dir / "big";
    testsupport::writeFile(path, testsupport::randomBytes(size));
    // The relay takes the first block, says other things, then gives up on the
    // transfer, and reads on so no write of the client waits on it.
    const std::vector<std::string> said = {"Hello", "TransferFailed abcd", "TransferFailed abc",
                                           "Closed"};
    auto relay = std::async(std::launch::async, [&] {
        Received r;
        auto first = conn->read();
        r.messages.push_back(first.payload);
        // "abcd" begins with the upload's own id, so a notice matched by its prefix would stop the
        // upload for the wrong channel; the one that counts comes after it.
        for (const auto& m : said)
            EXPECT_FALSE(conn->write(websocket::Opcode::text, m));
        for (;;) {
            auto got = conn->read();
            if (got.error || got.payload == "marker")
                return r;
            r.messages.push_back(got.payload);
        }
    });
    testing::internal::CaptureStdout();
    const auto result = client->SendTheFile(path.string(), "abc");
    const std::string out = testing::internal::GetCapturedStdout();
    // Lets the relay thread end, so it has to come before relay.get().
    ASSERT_FALSE(client->WriteMessage("marker"));
    auto r = relay.get();

    EXPECT_FALSE(result.complete);
    EXPECT_TRUE(result.failedAtRelay);
    EXPECT_LT(result.bytesSent, size / 2) << "it went on after the notice";
    EXPECT_EQ(out, "Error: sending file failed:  the relay reports that the transfer failed\n");
    // The relay keeps each message before the marker, so equal counts mean that nothing but the
    // blocks went out.
    EXPECT_EQ(r.messages.size(), result.blocks);
    EXPECT_NE(r.messages.back(), "FileSent abc");
    // Everything the relay said is still there for the reader, in order.
    for (const auto& m : said) {
        // The upload has to look at incoming messages while it sends, yet the notice it acted on
        // is still returned here between its neighbours.
        auto got = client->ReadMessage();
        EXPECT_FALSE(got.error);
        EXPECT_EQ(got.payload, m);
    }
}

TEST_F(UploadTest, aNoticeForAnotherChannelOrBeforeTheUploadLeavesItAlone) {
    const auto path = dir / "small";
    testsupport::writeFile(path, testsupport::randomBytes(100000));
    // Read by the client before this upload: an earlier upload's business.
    ASSERT_FALSE(conn->write(websocket::Opcode::text, "TransferFailed abc"));
    // The notice names the upload's own channel, so having been read already is what keeps it from
    // stopping the upload.
    EXPECT_EQ(client->ReadMessage().payload, "TransferFailed abc");
    // This one is still unread when the upload starts; here the id makes the difference, and the
    // reader gets it afterwards.
    ASSERT_FALSE(conn->write(websocket::Opcode::text, "TransferFailed other"));
    auto received = std::async(std::launch::async, [&] { return collectUpload(*conn, "abc"); });
    testing::internal::CaptureStdout();
    const auto result = client->SendTheFile(path.string(), "abc");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result.complete);
    EXPECT_FALSE(result.failedAtRelay);
    EXPECT_TRUE(received.get().fileSent);
    EXPECT_EQ(client->ReadMessage().payload, "TransferFailed other");
}

} // namespace
} // namespace clienttest
