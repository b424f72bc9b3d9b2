// End-to-end encryption between two headless windows through a scripted relay
// that the test plays: it forwards (or swaps) the key agreement's messages, passes
// the offer on, collects the upload's blocks and serves them (altered or not) for
// the download over HTTPS; and relays without the extension, and a plain peer.
#include "app/protocol.hpp"
#include "app/safe_file_name.hpp"
#include "e2ee/error.hpp"
#include "e2ee/key_agreement.hpp"
#include "file_transfer.hpp"
#include "gui_fixture.hpp"
#include "support/https_script_server.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"
#include "toolkit/file_dialog.hpp"
#include "two_windows.hpp"
#include "units/human_size.hpp"

#include <charconv>
#include <gmock/gmock.h>
#include <thread>

namespace guitest {
namespace {

using testsupport::ScriptedReply;

// The header by which a relay announces the extension. The `announcing` server is built with it
// and `plainRelay` without it, and the windows' different behaviour towards the two rests on that.
const websocket::Connection::HeaderList kAnnounce{{"Ferrovane-Extensions", "e2e/1"}};
const std::string kPlainLine = std::string(gui::kPlainText) + "\n";

// The value a client's "<keyword> abc <value>" carries.
std::string valueOf(const std::string& message, std::string_view keyword) {
    // For the keyword "e2eCommit" the prefix is "e2eCommit abc ", 14 characters, and the value is
    // all that follows it.
    const std::string prefix = std::string(keyword) + " abc ";
    EXPECT_THAT(message, testing::StartsWith(prefix));
    // The min() keeps substr() from throwing on a message shorter than the prefix: the failed
    // EXPECT is reported and the value comes back empty.
    return message.substr(std::min(prefix.size(), message.size()));
}

// What the relay saw and served of one offer.
struct Transfer {
    std::string metadata; // the "fileMetadata " message as the sender sent it
    // The name field as it stood in the metadata, up to the message's end. For an offer that went
    // plain it is the plain name.
    std::string sealedName;
    std::string key;    // the download key the relay gave it
    std::string stream; // the FileBlocks' bytes, joined
};

// Two windows, `a` and `b`, run on one App, each with its own connection to a relay whose part the
// test plays. connect() makes the pair, agree() carries the key agreement across, offerAndUpload()
// takes a file from A, and download() lets B save whatever bytes the test chooses to serve.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override { env.clearProxies(); }

    // Each window's connection is taken from the server before the next window is made, so
    // `a->relay` and `b->relay` cannot be swapped. A further call replaces both windows, which is
    // how the tests with several cases start each one without an agreement.
    void connect(testsupport::WsServer& server) {
        a = std::make_unique<Device>(application, server.endpoint());
        a->relay = server.nextConnection();
        b = std::make_unique<Device>(application, server.endpoint());
        b->relay = server.nextConnection();
        ASSERT_TRUE(a->relay && b->relay);
    }

    // "Joined" for both; each commits, if its relay announced the extension.
    void joinBoth() {
        a->turn("Joined abc");
        b->turn("Joined abc");
    }

    // The relay forwards the agreement as it should.
    void agree() {
        // Both commitments are read before either is passed on, and a window's key is read after
        // the peer's commitment has reached it. That order is the point of the agreement: each
        // side is bound to its key before it sees the other's.
        joinBoth();
        const auto commitA = valueOf(a->next(), "e2eCommit");
        const auto commitB = valueOf(b->next(), "e2eCommit");
        a->turn("E2eCommit " + commitB);
        b->turn("E2eCommit " + commitA);
        const auto keyA = valueOf(a->next(), "e2eKey");
        const auto keyB = valueOf(b->next(), "e2eKey");
        a->turn("E2eKey " + keyB);
        b->turn("E2eKey " + keyA);
    }

    // A offers the file at `path`; the relay passes the offer to B under a key of its
    // own, then takes A's upload after B's acceptance.
    Transfer offerAndUpload(const std::filesystem::path& path) {
        Transfer t;
        gui::offerFile(path.string(), a->context());
        t.metadata = a->next();
        // The fields are views into t.metadata, so that string must not change while they are in
        // use. "fileMetadata abc 100000 text/plain report 2.txt" gives the size in field 2, the
        // type in field 3 and the start of the name in field 4.
        const auto fields = app::splitFields(t.metadata, ' ');
        EXPECT_GE(fields.size(), 5u);
        // A function that returns a value cannot use ASSERT, so the early return keeps the missing
        // fields from being read.
        if (fields.size() < 5)
            return t;
        // A plain name may hold spaces and so be split over several fields. The name is therefore
        // taken from where field 4 starts to the end: in the example above from offset 35, which
        // gives "report 2.txt" and not just "report".
        t.sealedName = std::string(t.metadata.substr(fields[4].data() - t.metadata.data()));
        // 30 fixed digits and a two-digit number make 32 characters, ending in "10" for the first
        // transfer and "11" for the second, so each transfer of a test is offered under a key of
        // its own.
        t.key = "00112233445566778899aabbccddee" + std::to_string(10 + transfers++);
        std::uint64_t size = 0;
        std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), size);
        // B gets the size just as the rounded, readable text, and the name twice: once in the
        // sentence and once as a field of its own before the key.
        b->turn("Metadata Incoming file:" + t.sealedName + " (" + units::humanSize(size) + ", " +
                std::string(fields[3]) + "):" + t.sealedName + ":" + t.key);
        EXPECT_FALSE(a->relay->write(websocket::Opcode::text, "Accepted"));
        // The upload runs on a second thread while this one reads its blocks. On a single thread a
        // large file could fill the connection's buffers and wait for a reader that has not
        // started yet.
        std::thread uploader([&] { a->handleOne(); });
        for (std::uint64_t block = 0;; ++block) {
            const auto got = a->next();
            // An empty message ends the loop too, so it cannot go on without blocks to collect.
            if (got == "FileSent abc" || got.empty())
                break;
            // Blocks are numbered from 0 without gaps, and a space stands before the newline:
            // "FileBlock abc 0 \n", "FileBlock abc 1 \n".
            const std::string header = "FileBlock abc " + std::to_string(block) + " \n";
            EXPECT_THAT(got, testing::StartsWith(header));
            t.stream.append(got, std::min(header.size(), got.size()));
        }
        // Joined before returning, since the thread uses `a` and the caller goes on to look at
        // that window.
        uploader.join();
        return t;
    }

    // B saves the offer, the relay serving `served` for it; gives B's console lines.
    std::string download(const std::string& served) {
        // The script keeps its own copy of `served`, because the server outlives this call and the
        // argument may be a temporary.
        https = std::make_unique<testsupport::HttpsScriptServer>(
            certs.serverContext(), [served](const std::string&) {
                // Content-Length is the length of what is really served, even when that was cut or
                // extended. To HTTP the answer is complete, so damage has to be noticed in the
                // records themselves.
                return ScriptedReply{
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(served.size()) +
                    "\r\nConnection: close\r\n\r\n" + served};
            });
        app::ClientTestAccess::pointAt(*b->client, https->endpoint());
        // Older content at the target lets a test tell a failed save, which leaves this text, from
        // one that wrote something.
        testsupport::writeFile(saved, "what was there before");
        std::error_code ec;
        auto writer = toolkit::FileWriter::create(saved, ec);
        EXPECT_FALSE(ec);
        testing::internal::CaptureStdout();
        gui::onSaveTargetChosen(std::move(writer), {}, b->context());
        // wait() lets the download end and waitIdle() lets the window handle what follows from it,
        // both before the capture is closed.
        b->state.downloads.wait();
        b->application.waitIdle();
        auto out = testing::internal::GetCapturedStdout();
        // Reads the acceptance B sent for this download, which also clears it away before a
        // further download by the same window.
        EXPECT_EQ(b->next(), "FileAccepted abc");
        return out;
    }

    // Gives null when no dialog is open or the top one is of another kind, so callers ASSERT on it
    // first.
    std::shared_ptr<toolkit::MessageDialog> topMessage(Device& d) {
        return std::dynamic_pointer_cast<toolkit::MessageDialog>(d.mainWindow().topDialog());
    }

    // Declared ahead of the trust setting and the servers, which are built from these
    // certificates.
    testsupport::DevCerts certs;
    testsupport::TrustCa trust{certs.files().ca};
    testsupport::ScopedEnv env;
    testsupport::WsServer announcing{certs, testsupport::WsServer::Mode::websocket, kAnnounce};
    testsupport::WsServer plainRelay{certs};
    // Replaced by each download(), so its request list covers the latest download alone.
    std::unique_ptr<testsupport::HttpsScriptServer> https;
    toolkit::App application;
    std::unique_ptr<Device> a, b;
    testsupport::TempDir dir;
    std::filesystem::path saved = dir / "saved.txt";
    // Counts the offers passed on, to give each its own download key.
    int transfers = 0;
};

// MatchesRegex must match the whole row, so it has to end in the code: two groups of three digits
// with a space between them.
testing::Matcher<std::string> isEncryptedRow() {
    return testing::MatchesRegex(std::string(gui::kEncryptedText) + "[0-9]{3} [0-9]{3}");
}

TEST_F(EndToEndTest, twoWindowsThroughAForwardingRelayShowTheSameSafetyCode) {
    connect(announcing);
    testing::internal::CaptureStdout();
    agree();
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(a->row(), isEncryptedRow());
    EXPECT_EQ(a->row(), b->row());
    // Each console says it once, the same line as its row.
    const auto line = a->row() + "\n";
    EXPECT_NE(out.find(line), std::string::npos);
    // Both windows print into the same captured output, so the line is looked for again from just
    // past its first match.
    EXPECT_NE(out.find(line, out.find(line) + 1), std::string::npos);
    EXPECT_EQ(out.find(gui::kPlainText), std::string::npos);
    EXPECT_EQ(a->sent(), "<none>");
    EXPECT_EQ(b->sent(), "<none>");
}

TEST_F(EndToEndTest, joinedSendsACommitmentOnlyWhereTheRelayAnnouncedTheExtension) {
    connect(announcing);
    a->turn("Joined abc");
    // 43 characters of unpadded base64url hold 32 bytes: 42 of them carry 252 bits and the last
    // one the remaining 4.
    EXPECT_THAT(a->sent(), testing::MatchesRegex("e2eCommit abc [A-Za-z0-9_-]{43}"));
    EXPECT_FALSE(a->rowShown()) << "nothing is known yet";

    auto other = std::make_unique<Device>(application, plainRelay.endpoint());
    other->relay = plainRelay.nextConnection();
    ASSERT_TRUE(other->relay);
    testing::internal::CaptureStdout();
    other->turn("Joined abc");
    // The comparison is exact: the received message is logged, the plain-text notice follows at
    // once, and nothing else is printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nrecv: Joined abc, type: 1\n" + kPlainLine);
    EXPECT_EQ(other->sent(), "<none>");
    EXPECT_EQ(other->row(), gui::kPlainText);
}

// A relay in the middle commits properly to keys of its own, one for each side:
// both sides agree, with it, and the codes their users compare differ.
TEST_F(EndToEndTest, aRelayThatSwapsBothKeysForItsOwnGivesTwoDifferentCodes) {
    connect(announcing);
    std::error_code error;
    auto forA = e2ee::KeyPair::generate(error);
    auto forB = e2ee::KeyPair::generate(error);
    ASSERT_TRUE(forA && forB);
    // Each window's own commitment, and later its key, is read and thrown away, so neither reaches
    // the other window. A deals with `forA` throughout and B with `forB`.
    joinBoth();
    (void)a->next();
    (void)b->next();
    a->turn("E2eCommit " + forA->commitmentText());
    b->turn("E2eCommit " + forB->commitmentText());
    (void)a->next();
    (void)b->next();
    a->turn("E2eKey " + forA->publicKeyText());
    b->turn("E2eKey " + forB->publicKeyText());
    EXPECT_THAT(a->row(), isEncryptedRow());
    EXPECT_THAT(b->row(), isEncryptedRow());
    EXPECT_NE(a->row(), b->row());
}

TEST_F(EndToEndTest, aKeyThatFailsItsChecksLeavesTheChannelPlain) {
    std::error_code error;
    auto relayKeys = e2ee::KeyPair::generate(error);
    auto otherKeys = e2ee::KeyPair::generate(error);
    ASSERT_TRUE(relayKeys && otherKeys);
    using Pick = std::function<std::string(const std::string& own)>;
    // Each case replaces what the peer would send. In the first, commitment and key come from
    // different pairs. In the second, the window gets its own two values back: they fit each
    // other, so comparing key and commitment is not enough and a separate check must refuse them.
    // In the third, the commitment is proper but the key cannot be decoded.
    const struct {
        const char* name;
        Pick commitment; // what the relay passes as the peer's, given our own
        Pick key;
        e2ee::Error why;
    } cases[] = {
        {"a key other than the one committed to",
         [&](const std::string&) { return relayKeys->commitmentText(); },
         [&](const std::string&) { return otherKeys->publicKeyText(); },
         e2ee::Error::commitment_mismatch},
        {"its own key reflected", [](const std::string& own) { return own; },
         [](const std::string& own) { return own; }, e2ee::Error::reflected_key},
        {"no key at all", [&](const std::string&) { return relayKeys->commitmentText(); },
         [](const std::string&) { return std::string("not a key"); }, e2ee::Error::bad_encoding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New windows for each case, so a failed agreement does not carry over. B stays unused:
        // the test itself answers A as the peer.
        connect(announcing);
        a->turn("Joined abc");
        a->turn("E2eCommit " + c.commitment(valueOf(a->next(), "e2eCommit")));
        const auto key = c.key(valueOf(a->next(), "e2eKey"));
        testing::internal::CaptureStdout();
        a->turn("E2eKey " + key);
        const auto out = testing::internal::GetCapturedStdout();
        // The reason and the plain-text notice must follow each other directly, so the user reads
        // why the channel is plain.
        EXPECT_THAT(out,
                    testing::HasSubstr("End-to-end key agreement failed:  " +
                                       e2ee::make_error_code(c.why).message() + "\n" + kPlainLine));
        EXPECT_EQ(a->row(), gui::kPlainText);
        // An offer goes as the relay can read it.
        const auto path = dir / "n.txt";
        testsupport::writeFile(path, "12345");
        gui::offerFile(path.string(), a->context());
        // Real size, type and name are readable here, unlike in a sealed offer.
        EXPECT_EQ(a->sent(), "fileMetadata abc 5 text/plain n.txt");
    }
}

// What was agreed goes with the channel and with the connection: afterwards the
// row says nothing of it and an offer goes plain until a new agreement.
TEST_F(EndToEndTest, aClosedChannelANewOneOrANewConnectionForgetsTheAgreement) {
    const struct {
        const char* name;
        // Ends the agreement in one particular way; the checks after it are the same for each
        // case.
        std::function<void(Device&)> end;
    } cases[] = {
        {"Closed", [](Device& d) { d.turn("Closed"); }},
        {"Created", [](Device& d) { d.turn("Created xyz"); }},
        {"closed here",
         [this](Device& d) {
             // While a channel is open this button closes it, and the relay is told with "closeId
             // abc". Reading that message here keeps it from being taken for the offer later on.
             d.window.widgets.joinButton->tap();
             application.waitIdle();
             EXPECT_EQ(d.next(), "closeId abc");
         }},
        {"a new connection",
         [this](Device& d) {
             d.relay->close();
             d.handleOne(); // the read fails; the client reconnects
             // The new connection has to replace the old one in the Device, or the offer below
             // would be looked for on a closed connection.
             d.relay = announcing.nextConnection();
             ASSERT_TRUE(d.relay);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect(announcing);
        agree();
        ASSERT_THAT(a->row(), isEncryptedRow());
        testing::internal::CaptureStdout();
        c.end(*a);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(a->rowShown());
        EXPECT_EQ(a->state.e2e.phase(), gui::EndToEnd::Phase::None);
        // Puts the window back into a channel of the same id without any agreement. Had the old
        // keys survived, the offer below would go out sealed.
        a->state.channelId.set("abc");
        const auto path = dir / "n.txt";
        testsupport::writeFile(path, "12345");
        testing::internal::CaptureStdout();
        gui::offerFile(path.string(), a->context());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(a->sent(), "fileMetadata abc 5 text/plain n.txt");
        EXPECT_EQ(a->row(), gui::kPlainText);
    }
}

// An acceptance that comes for a sealed offer after its channel's keys went: the
// file cannot go sealed any more, and it never goes plain instead.
TEST_F(EndToEndTest, aSealedOfferWhoseKeysWentIsNeverSentPlain) {
    connect(announcing);
    agree();
    const auto path = dir / "n.txt";
    testsupport::writeFile(path, "12345");
    gui::offerFile(path.string(), a->context());
    // 21 is the file's 5 bytes plus the 16 that sealing adds to a record. The type is given as
    // application/octet-stream, so it does not tell what the file is.
    EXPECT_THAT(a->next(), testing::StartsWith("fileMetadata abc 21 application/octet-stream "));
    testing::internal::CaptureStdout();
    // The order matters: "Closed" ends the keys, the channel id is put back by hand, and then the
    // late acceptance arrives for an offer still remembered as sealed.
    a->turn("Closed");
    a->state.channelId.set("abc");
    a->turn("Accepted");
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::EndsWith("\nrecv: Accepted, type: 1\nError: sending file failed:  the "
                                  "offer was sealed in a channel that has ended\n"));
    EXPECT_EQ(a->window.widgets.statusEntry->text(), "Sending file failed");
    // Neither a block nor "FileSent" goes out.
    EXPECT_EQ(a->sent(), "<none>");
}

TEST_F(EndToEndTest, aRelayWithoutTheExtensionGetsNoneOfItsMessagesAndTodaysTransfer) {
    connect(plainRelay);
    joinBoth();
    EXPECT_EQ(a->sent(), "<none>");
    EXPECT_EQ(b->sent(), "<none>");
    // Whatever it says of the extension, it gets nothing of it back.
    a->turn("E2eCommit zWrE9_-aq0NUo5Yq6eqX0Mmp5v5ZRr9BHDkK1Lb2Fjc");
    a->turn("E2eKey hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo");
    EXPECT_EQ(a->sent(), "<none>");

    const std::string content = testsupport::randomBytes(100000, 5);
    const auto path = dir / "report 2.txt";
    testsupport::writeFile(path, content);
    testing::internal::CaptureStdout();
    const auto t = offerAndUpload(path);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.metadata, "fileMetadata abc 100000 text/plain report 2.txt");
    // EXPECT_TRUE on a comparison, because EXPECT_EQ would print both 100000-byte strings on a
    // failure.
    EXPECT_TRUE(t.stream == content);
    // The space in the name survives the relay's message, whose fields after the sentence are
    // parted by colons.
    EXPECT_EQ(b->state.incomingFileName.get(), "report 2.txt");
    const auto out = download(content);
    EXPECT_THAT(out, testing::StartsWith("Saved chunks:  100000\n"));
    EXPECT_TRUE(testsupport::readFile(saved) == content);
    for (auto* d : {a.get(), b.get()}) {
        // The sender's row and the receiver's both end up showing a digest; "SHA-256 " is 8
        // characters long.
        EXPECT_EQ(d->row().substr(0, 8), "SHA-256 ");
        for (const auto& m : d->log)
            EXPECT_FALSE(m.starts_with("e2e")) << m;
    }
}

// A peer that never commits: the relay holds our commitment and passes nothing on.
TEST_F(EndToEndTest, aPlainPeerGetsTodaysOfferAndNothingBeyondTheCommitment) {
    connect(announcing);
    a->turn("Joined abc");
    EXPECT_THAT(a->next(), testing::StartsWith("e2eCommit abc "));
    const auto path = dir / "n.txt";
    testsupport::writeFile(path, "12345");
    testing::internal::CaptureStdout();
    gui::offerFile(path.string(), a->context());
    // The offer does not wait for the peer's commitment. With none received by now it goes plain,
    // and the console says so at this point.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kPlainLine);
    EXPECT_EQ(a->sent(), "fileMetadata abc 5 text/plain n.txt");
    EXPECT_EQ(a->row(), gui::kPlainText);
    // The peer's plain offer comes as today; a later commitment changes nothing.
    a->turn("Metadata Incoming file:x.txt (3 bytes, text/plain):x.txt:0123abcd");
    EXPECT_EQ(a->state.incomingFileName.get(), "x.txt");
    EXPECT_EQ(a->window.widgets.statusEntry->text(),
              "Metadata Incoming file x.txt (3 bytes, text/plain)");
    // Comes after an offer has already gone plain: the window answers with no key and its row
    // stays as it was.
    a->turn("E2eCommit zWrE9_-aq0NUo5Yq6eqX0Mmp5v5ZRr9BHDkK1Lb2Fjc");
    EXPECT_EQ(a->sent(), "<none>");
    EXPECT_EQ(a->row(), gui::kPlainText);
    for (const auto& m : a->log)
        EXPECT_FALSE(m.starts_with("e2eKey")) << m;
}

TEST_F(EndToEndTest, aSealedFileArrivesWholeAndTheRelayLearnsNeitherItsBytesNorItsName) {
    connect(announcing);
    agree();
    std::string content;
    // Readable text with words that can be searched for in what the relay held. Each piece adds at
    // most 47 characters, so the length ends between 200000 and 200046, which the pattern
    // "200[0-9]{3}" below relies on.
    while (content.size() < 200000)
        content += "the quarterly figures, not for the relay " + std::to_string(content.size());
    const std::string name = "secret plan.txt";
    const auto path = dir / name;
    testsupport::writeFile(path, content);
    testing::internal::CaptureStdout();
    const auto t = offerAndUpload(path);
    const auto upload = testing::internal::GetCapturedStdout();
    // The digest is that of the plain file, not of the sealed stream, so both users can compare it
    // with the original.
    EXPECT_THAT(upload, testing::HasSubstr("SHA-256 " + testsupport::sha256Hex(content) + "\n"));
    EXPECT_EQ(t.metadata, "fileMetadata abc " + std::to_string(e2ee::cipherSize(content.size())) +
                              " application/octet-stream " + t.sealedName);
    // Without spaces, colons or slashes the sealed name passes unchanged through the
    // space-separated offer, the colon-separated announcement and the download path.
    EXPECT_THAT(t.sealedName, testing::MatchesRegex("[A-Za-z0-9_-]+"));

    // B shows what the relay would have shown for the plain offer.
    EXPECT_EQ(b->window.widgets.statusEntry->text(), "Metadata Incoming file secret plan.txt (" +
                                                         units::humanSize(content.size()) +
                                                         ", text/plain)");
    EXPECT_THAT(b->row(), isEncryptedRow());
    // Opens the save dialog just to see the proposed name. It is cancelled, which leaves the offer
    // open for download() below.
    b->window.widgets.primaryButton->tap();
    application.waitIdle();
    auto dialog = std::dynamic_pointer_cast<toolkit::FileDialog>(b->mainWindow().topDialog());
    ASSERT_TRUE(dialog);
    EXPECT_EQ(std::filesystem::path(dialog->pathText()).filename(), app::safeFileName(name));
    dialog->cancel();
    application.waitIdle();

    const auto out = download(t.stream);
    EXPECT_THAT(out, testing::MatchesRegex("Saved chunks:  200[0-9]{3}\n"
                                           "Received 200[0-9]{3} bytes in [0-9]+\\.[0-9]{3} s "
                                           "\\(.+/s\\)\n"
                                           "SHA-256 " +
                                           testsupport::sha256Hex(content) + "\n"));
    EXPECT_THAT(out, testing::StartsWith("Saved chunks:  " + std::to_string(content.size())));
    EXPECT_TRUE(testsupport::readFile(saved) == content);
    ASSERT_EQ(https->requests().size(), 1u);
    // The relay is asked for the sealed name, so the request does not give away the plain one
    // either.
    EXPECT_THAT(https->requests()[0],
                testing::StartsWith("GET /download/" + t.key + "/" + t.sealedName + " "));
    auto message = topMessage(*b);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->title(), "File saved");
    EXPECT_EQ(message->message(), name);

    // The eavesdropper: all the relay held and served.
    for (const std::string& held : {t.metadata, t.stream, https->requests()[0]}) {
        EXPECT_EQ(held.find("quarterly"), std::string::npos);
        EXPECT_EQ(held.find("secret"), std::string::npos);
    }
}

// What a hostile relay may do to a sealed file's records on the way: each ends in
// one failed save that says the file was altered, its dialog, and nothing saved.
TEST_F(EndToEndTest, aRelayThatAltersTheRecordsGetsNothingSaved) {
    connect(announcing);
    agree();
    const std::string content = testsupport::randomBytes(200000, 17); // 4 records
    const auto path = dir / "f.bin";
    testsupport::writeFile(path, content);
    testing::internal::CaptureStdout();
    // The same file is offered twice in one channel. B's current offer is the second, and the
    // first supplies records that were sealed properly but for another transfer.
    const auto earlier = offerAndUpload(path);
    const auto latest = offerAndUpload(path);
    testing::internal::GetCapturedStdout();
    // A full record: 65536 bytes of the file and the 16 that sealing adds.
    constexpr std::size_t R = 65536 + 16;
    // 200000 is 3 * 65536 + 3392, so there are three full records and a last one of 3408 bytes,
    // 200064 in all. The cases below cut at multiples of R and would be pointless with another
    // layout.
    ASSERT_EQ(latest.stream.size(), 200000u + 4 * 16);
    const auto record = [&](const std::string& stream, std::size_t i) {
        return stream.substr(i * R, R);
    };
    const std::string s = latest.stream;
    const struct {
        const char* name;
        // In several cases each record served is intact and merely missing, repeated, out of place
        // or from the other transfer, so checking records one by one without their position and
        // transfer would not notice. "Cut short" ends exactly after the third record, and "larger"
        // adds four bytes behind the last.
        std::string served;
    } cases[] = {
        {"a flipped byte",
         [&] {
             auto x = s;
             // Byte 70000 lies in the second record, which covers 65552 to 131103. One bit is
             // changed, after a first record that is still good.
             x[70000] = static_cast<char>(x[70000] ^ 0x01);
             return x;
         }()},
        {"a dropped record", record(s, 0) + record(s, 2) + s.substr(3 * R)},
        {"a repeated record", record(s, 0) + record(s, 1) + record(s, 1) + s.substr(2 * R)},
        {"reordered records", record(s, 0) + record(s, 2) + record(s, 1) + s.substr(3 * R)},
        {"a stream cut short", s.substr(0, 3 * R)},
        {"a record of an earlier transfer",
         record(s, 0) + record(earlier.stream, 1) + s.substr(2 * R)},
        {"a larger file", s + "more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = download(c.served);
        // The pattern has to match the entire output, so there is a single line and no "Saved
        // chunks" before it.
        EXPECT_THAT(out, testing::MatchesRegex("Error: saving file failed:  the file was altered "
                                               "on the way[^\n]*\n"));
        auto message = topMessage(*b);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->title(), "Error");
        EXPECT_THAT(message->message(), testing::StartsWith("the file was altered on the way"));
        // Closed, so that the next case does not find this dialog on top.
        message->press("OK");
        application.waitIdle();
        EXPECT_EQ(testsupport::readFile(saved), "what was there before");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                                std::filesystem::directory_iterator()),
                  2)
            << "the offered file and the old one, nothing partial";
        // The offer stays open after a failed save, which also lets the next case download it
        // again.
        EXPECT_EQ(b->state.primaryState, gui::PrimaryCanDownload);
        EXPECT_THAT(b->row(), isEncryptedRow());
    }
}

} // namespace
} // namespace guitest
