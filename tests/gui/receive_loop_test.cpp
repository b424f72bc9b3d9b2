// receiveLoop's handling of every relay message, headless: a scripted relay
// sends, one turn of the loop reads and applies it.
#include "app/sha256.hpp"
#include "gui_fixture.hpp"
#include "support/loopback_port.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>

namespace guitest {
namespace {

using gui::JoinIdle;
using gui::JoinInChannel;
using gui::JoinRequested;
using gui::PrimaryCanDownload;
using gui::PrimaryCanSend;
using gui::PrimaryIdle;
using gui::PrimaryWaiting;

// What a device looks like: both cells, the texts and the labels.
struct Look {
    gui::PrimaryState primary;
    gui::JoinState join;
    // The id in the state and the text in its entry are kept apart because they can differ: after
    // "NoChannel" or "Timeout" the state's id is empty while the entry still shows "abc".
    std::string channelId;
    std::string idEntry;
    std::string status;
    std::string primaryLabel;
    std::string joinLabel;
    friend bool operator==(const Look&, const Look&) = default;
    // Lets a failed comparison of two looks print both in readable form. The two states go through
    // the operators of gui_fixture.hpp and so appear as numbers.
    friend std::ostream& operator<<(std::ostream& os, const Look& l) {
        return os << l.primary << "/" << l.join << " id=" << l.channelId << " entry=" << l.idEntry
                  << " status=" << l.status << " [" << l.primaryLabel << "] [" << l.joinLabel
                  << "]";
    }
};

// Sets and reads a device's look as one value, so that a test compares everything visible at once
// and also notices a change it did not expect. The look leaves out the key agreement, a pending
// PIN and the offered file; a test that depends on those sets or checks them itself.
class ReceiveLoopTest : public GuiTest {
protected:
    // A device in a channel, waiting for the peer: the starting point of each case.
    void setLook(const Look& l) {
        state.primaryState = l.primary;
        state.joinState = l.join;
        state.channelId.set(l.channelId);
        w().idEntry->setText(l.idEntry);
        w().statusEntry->setText(l.status);
        w().primaryButton->setLabel(l.primaryLabel);
        w().joinButton->setLabel(l.joinLabel);
    }
    Look look() {
        // The order must be that of Look's fields. Five of them in a row are strings, so two
        // swapped values would still compile and compare the wrong things.
        return {state.primaryState,     state.joinState,         state.channelId.get(),
                w().idEntry->text(),    w().statusEntry->text(), w().primaryButton->label(),
                w().joinButton->label()};
    }
};

// What the console says once a channel turns out to be plain.
const std::string kPlainLine = std::string(gui::kPlainText) + "\n";

// Doubles as the expected result for messages that must change nothing. The status is the bare
// word "status", so that a handler that writes to the status entry shows up in the comparison.
const Look kWaiting{PrimaryWaiting, JoinRequested,    "abc",         "abc",
                    "status",       "Create channel", "Join channel"};

// Each row starts from kWaiting, delivers one message and checks four things: the console trace,
// the look, the error dialog or its absence, and that the client sent nothing back. Fields are cut
// at single blanks, so "Created one two" gives the id "one", while "Created  two blanks" has an
// empty second field and gives an empty id.
TEST_F(ReceiveLoopTest, dispatchTable) {
    const struct {
        std::string message;
        Look after;
        std::string error = {}; // the error dialog's message, if one opens
        // Needed where the trace drops a field: of "Metadata a:b:name:key:extra:more" the fourth
        // part, "key", is missing and the parts after it stay. Left empty, it means that the
        // message is traced as it came.
        std::string trace = {}; // the payload as traced, when not the message itself
        // The channel turns plain: a relay without the extension, a plain offer.
        bool plain = false;
    } cases[] = {
        {"Created apple-river-stone",
         {PrimaryWaiting, JoinInChannel, "apple-river-stone", "apple-river-stone", "status",
          "Create channel", "Close channel"}},
        {"Created ",
         {PrimaryWaiting, JoinInChannel, "", "", "status", "Create channel", "Close channel"}},
        {"Created  two blanks",
         {PrimaryWaiting, JoinInChannel, "", "", "status", "Create channel", "Close channel"}},
        {"Created one two",
         {PrimaryWaiting, JoinInChannel, "one", "one", "status", "Create channel",
          "Close channel"}},
        {"Metadata Incoming file:report.pdf, 2 KB:report.pdf:0123abcd",
         {PrimaryCanDownload, JoinRequested, "abc", "abc",
          "Metadata Incoming file report.pdf, 2 KB", "Download File", "Join channel"},
         "",
         "Metadata Incoming file:report.pdf, 2 KB:report.pdf",
         true},
        {"Metadata a:b:name:key:extra:more",
         {PrimaryCanDownload, JoinRequested, "abc", "abc", "Metadata a b", "Download File",
          "Join channel"},
         "",
         "Metadata a:b:name:extra:more",
         true},
        {"Metadata a:b:name", kWaiting}, // too few fields: trace only
        {"Closed",
         {PrimaryIdle, JoinRequested, "", "", "Closed", "Create channel", "Join channel"}},
        {"Closed by peer",
         {PrimaryIdle, JoinRequested, "", "", "Closed", "Create channel", "Join channel"}},
        {"AskJoin 10.0.0.7:51234 4821",
         {PrimaryWaiting, JoinRequested, "abc", "abc",
          "Enter Pin for other client: ip= 10.0.0.7:51234, pin= 4821", "Create channel",
          "Join channel"},
         "",
         "AskJoin 10.0.0.7:51234"},
        {"AskJoin 10.0.0.7:51234", kWaiting}, // too few fields: trace only
        {"Joined apple-river-stone",
         {PrimaryCanSend, JoinInChannel, "abc", "abc", "Joined apple-river-stone", "Open File",
          "Close channel"},
         "",
         "",
         true},
        // The peer's values of a key agreement that never began change nothing.
        {"E2eCommit zWrE9_-aq0NUo5Yq6eqX0Mmp5v5ZRr9BHDkK1Lb2Fjc", kWaiting},
        {"E2eKey hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo", kWaiting},
        {"NoChannel",
         {PrimaryIdle, JoinIdle, "", "abc", "status", "Create channel", "Join channel"},
         "Invalid channel id"},
        {"Timeout",
         {PrimaryWaiting, JoinRequested, "", "abc", "status", "Create channel", "Join channel"},
         "Connection expired"},
        {"TimeoutAndMore",
         {PrimaryWaiting, JoinRequested, "", "abc", "status", "Create channel", "Join channel"},
         "Connection expired"},
        {"TransferFailed abc",
         {PrimaryWaiting, JoinRequested, "abc", "abc", "Sending file failed", "Create channel",
          "Join channel"}},
        {"TransferFailed abcd", kWaiting}, // another channel's: this one has moved on
        {"TransferFailed", kWaiting},
        {"Created", kWaiting},
        {"Metadata", kWaiting},
        {"Accepte", kWaiting},
        {"closed", kWaiting},
        {"CREATED x", kWaiting},
        {"", kWaiting},
        {"Hello relay", kWaiting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        setLook(kWaiting);
        // An earlier row may have turned the channel plain, and the console line about that is
        // printed only at the change. Without the reset, the second plain row would miss its line.
        state.e2e.reset();
        const std::string out = deliver(c.message);
        // The type is the WebSocket opcode, 1 for text. The line about the plain channel comes
        // after the trace, because the message is traced before it is applied.
        EXPECT_EQ(out, "\nrecv: " + (c.trace.empty() ? c.message : c.trace) + ", type: 1\n" +
                           (c.plain ? kPlainLine : ""));
        EXPECT_EQ(look(), c.after);
        if (c.error.empty()) {
            EXPECT_TRUE(noDialog());
        } else {
            // Null when no dialog is open or the top one is of another kind; the assertion below
            // then ends the test before the pointer is used.
            auto message = topMessage();
            ASSERT_TRUE(message);
            EXPECT_EQ(message->title(), "Error");
            EXPECT_EQ(message->message(), c.error);
            // The dialog has to be gone before the next row, whose noDialog() would otherwise
            // count it.
            message->press("OK");
            application.waitIdle();
        }
        // Also reads the marker back off the connection, so the next row starts with nothing left
        // unread.
        EXPECT_EQ(sent(), "<none>");
    }
}

// The offer is cut at colons, not blanks, so the third part keeps the blank in "my report.txt" and
// the fourth, "00ff00ff", becomes the key.
TEST_F(ReceiveLoopTest, metadataKeepsTheOfferForTheDownload) {
    deliver("Metadata Incoming file:x:my report.txt:00ff00ff");
    EXPECT_EQ(state.incomingFileName.get(), "my report.txt");
    EXPECT_EQ(state.incomingFileKey.get(), "00ff00ff");
}

TEST_F(ReceiveLoopTest, binaryMessagesAreHandledLikeText) {
    setLook(kWaiting);
    // Only the traced type differs from a text message: 2 is the WebSocket opcode for binary.
    EXPECT_EQ(deliver("Closed", websocket::Opcode::binary), "\nrecv: Closed, type: 2\n");
    EXPECT_EQ(w().statusEntry->text(), "Closed");
    EXPECT_EQ(state.primaryState, PrimaryIdle);
}

TEST_F(ReceiveLoopTest, tracesLeaveThePinAndTheDownloadKeyOut) {
    const struct {
        const char* message;
        // Text that must appear nowhere in the output. For the download key its first eight
        // characters are enough, so a shortened key in the trace would be caught too.
        const char* secret;
        const char* trace;
    } cases[] = {
        {"AskJoin 10.0.0.7:51234 4821", "4821", "AskJoin 10.0.0.7:51234"},
        {"AskJoin 10.0.0.7:51234 4821 more", "4821", "AskJoin 10.0.0.7:51234 more"},
        {"Metadata f:s:n.txt:9f8e7d6c5b4a39281706f5e4d3c2b1a0", "9f8e7d6c", "Metadata f:s:n.txt"},
    };
    for (const auto& c : cases) {
        state.e2e.makePlain(); // said once, before: only the trace is left
        const std::string out = deliver(c.message);
        EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
        // The exact comparison shows that only the secret field is dropped: "more", which follows
        // the PIN in the second row, is still traced.
        EXPECT_EQ(out, std::string("\nrecv: ") + c.trace + ", type: 1\n");
    }
}

TEST_F(ReceiveLoopTest, pinDialogSendsThePinOnceWhicheverButtonClosesIt) {
    // The answer names the channel, so the id has to be set before the PIN is sent.
    state.channelId.set("abc");
    EXPECT_EQ(deliver("AskPin"), "\nrecv: AskPin, type: 1\nAskpin\n");
    EXPECT_EQ(deliver("AskPin"), "\nrecv: AskPin, type: 1\nAskpin\n");
    EXPECT_TRUE(state.pinPending);
    auto dialogs = mainWindow().dialogs();
    ASSERT_EQ(dialogs.size(), 2u) << "two AskPin messages, two dialogs";
    // Dialogs are listed oldest first, so this is the one opened by the second message. It is
    // answered first, and the older one is left to find the PIN already sent.
    auto form = std::dynamic_pointer_cast<toolkit::FormDialog>(dialogs[1]);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->title(), "give pin");
    EXPECT_EQ(form->confirmLabel(), "OK");
    EXPECT_EQ(form->dismissLabel(), "Cancel");
    ASSERT_EQ(form->items().size(), 1u);
    EXPECT_EQ(form->items()[0].label, "pincode");
    auto pinEntry = std::dynamic_pointer_cast<toolkit::Entry>(form->items()[0].widget);
    ASSERT_TRUE(pinEntry);
    EXPECT_TRUE(pinEntry->masked());

    pinEntry->edit("4821");
    // Captured by hand, since tap() takes a button of the window and deliver() a message.
    // Googletest allows one capture of stdout at a time, so neither helper may be called until
    // this one has been fetched.
    testing::internal::CaptureStdout();
    form->press("Cancel"); // Cancel sends the PIN as OK does
    application.waitIdle();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Askpin callback\n");
    EXPECT_EQ(sent(), "Pin abc 4821");
    EXPECT_FALSE(state.pinPending);

    testing::internal::CaptureStdout();
    // The callback runs and prints its line here as well; it is pinPending, cleared by the first
    // answer, that keeps a second "Pin" message from going out.
    dialogs[0]->press("OK");
    application.waitIdle();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Askpin callback\n");
    EXPECT_EQ(sent(), "<none>") << "the second dialog finds no PIN pending";
}

TEST_F(ReceiveLoopTest, closedWhileThePinDialogIsOpenSendsNothingLater) {
    deliver("AskPin");
    deliver("Closed");
    EXPECT_FALSE(state.pinPending);
    // "Closed" opens no dialog and leaves the PIN dialog up, so the top one is still the PIN
    // dialog. Its button works, but with pinPending cleared there is nothing to send.
    mainWindow().topDialog()->press("OK");
    application.waitIdle();
    EXPECT_EQ(sent(), "<none>");
}

// Unlike "Closed", "NoChannel" empties the channel id but leaves pinPending set. The answer
// therefore still goes out, as "Pin", a blank, the empty id, a blank and the empty PIN: "Pin" with
// two blanks after it.
TEST_F(ReceiveLoopTest, noChannelKeepsThePinPendingWithAnEmptyChannel) {
    state.channelId.set("abc");
    deliver("AskPin");
    deliver("NoChannel");
    auto dialogs = mainWindow().dialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    dialogs[1]->press("OK"); // the error
    dialogs[0]->press("OK"); // the PIN dialog, nothing typed
    application.waitIdle();
    EXPECT_EQ(sent(), "Pin  ");
}

TEST_F(ReceiveLoopTest, acceptedUploadsTheOfferedFileAndTellsTheOutcome) {
    testsupport::TempDir dir;
    const auto path = dir / "offer.bin";
    const std::string content = testsupport::randomBytes(40000);
    testsupport::writeFile(path, content);
    // The expected digest is computed here from the content, apart from the upload, and is then
    // looked for both in the console output and, shortened, in the transfer row.
    app::Sha256 digest;
    digest.update(content);
    const std::string sha256 = digest.finishHex();
    state.channelId.set("abc");
    state.localFilePath.set(path.string());
    const std::string out = deliver("Accepted");
    EXPECT_THAT(out, testing::MatchesRegex("\nrecv: Accepted, type: 1\nEOF\n"
                                           "Sent 40000 bytes in [0-9]+\\.[0-9]{3} s \\(.+/s\\)\n"
                                           "SHA-256 " +
                                           sha256 + "\n"));
    EXPECT_EQ(w().statusEntry->text(), "File sent");
    EXPECT_EQ(w().transferBar->text(), "SHA-256 " + app::shortDigest(sha256));
    // 40000 bytes make two blocks, 32768 and 7232 bytes, numbered from 0. Only the 17 characters
    // of the header are compared, "FileBlock abc 0 " and the line break; the file's bytes follow
    // them.
    EXPECT_EQ(relay->read().payload.substr(0, 17), "FileBlock abc 0 \n");
    EXPECT_EQ(relay->read().payload.substr(0, 17), "FileBlock abc 1 \n");
    EXPECT_EQ(relay->read().payload, "FileSent abc");

    // With an empty path the file cannot be opened, so the upload fails before its first block.
    // The digest of the upload above must disappear as well.
    state.localFilePath.set(""); // nothing was ever offered
    EXPECT_EQ(deliver("Accepted"), "\nrecv: Accepted, type: 1\n"
                                   "Error: opening file failed:  No such file or directory\n");
    EXPECT_EQ(w().statusEntry->text(), "Sending file failed");
    EXPECT_FALSE(w().transferBar->visible()) << "no digest for what was not sent";
    EXPECT_EQ(sent(), "<none>");
}

TEST_F(ReceiveLoopTest, theRelaysFailureNoticeStopsTheUploadAndTheStatusSaysSo) {
    testsupport::TempDir dir;
    const auto path = dir / "big.bin";
    // 16 MiB, or 512 blocks of 32768 bytes: long enough that an upload which ignored the notice
    // would be told apart from one that stopped.
    const std::size_t size = 16u << 20;
    testsupport::writeFile(path, testsupport::randomBytes(size));
    state.channelId.set("abc");
    state.localFilePath.set(path.string());
    // The relay takes one block, says something else, then that the transfer
    // failed, and reads on until the marker.
    std::uint64_t blocks = 0;
    // This flag and the block count are plain variables written by the relay's thread; the test
    // may read them only after the join.
    bool fileSent = false;
    // The upload runs inside deliver() on the test's own thread, so the relay needs a thread of
    // its own to read meanwhile. Its first read returns only once a block arrives, which puts both
    // notices after "Accepted" on the connection.
    std::thread relaySide([&] {
        (void)relay->read();
        ++blocks;
        // An unrelated message ahead of the notice: the upload has to look past it to find the
        // failure, and keep it for the loop to handle later.
        EXPECT_FALSE(relay->write(websocket::Opcode::text, "Hello relay"));
        EXPECT_FALSE(relay->write(websocket::Opcode::text, "TransferFailed abc"));
        for (;;) {
            auto got = relay->read();
            // A broken connection ends the thread too; otherwise the join below could wait
            // forever.
            if (got.error || got.payload == "<marker>")
                return;
            fileSent = fileSent || got.payload == "FileSent abc";
            ++blocks;
        }
    });
    const std::string out = deliver("Accepted");
    // Written after the upload has returned, so whatever it sent lies before the marker. It must
    // come before the join, as the relay's thread reads on until it sees it.
    EXPECT_FALSE(client->WriteMessage("<marker>"));
    relaySide.join();
    EXPECT_EQ(out, "\nrecv: Accepted, type: 1\n"
                   "Error: sending file failed:  the relay reports that the transfer failed\n");
    EXPECT_EQ(w().statusEntry->text(), "Sending file failed");
    EXPECT_FALSE(w().transferBar->visible());
    EXPECT_FALSE(fileSent);
    // Half the file is 8388608 bytes, so fewer than 256 blocks may have arrived. The limit is
    // loose because blocks already on their way when the notice is sent still count.
    EXPECT_LT(blocks * 32768, size / 2) << "the upload went on after the notice";

    // What came meanwhile is handled now, in order.
    for (const char* message : {"Hello relay", "TransferFailed abc"}) {
        // deliver() would write the message again. These two have already been sent by the relay's
        // thread, so only the loop's turn is taken.
        testing::internal::CaptureStdout();
        gui::HandlerContext context{*client, state, window.widgets};
        EXPECT_TRUE(continues(gui::receiveOnce(context)));
        application.waitIdle();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("\nrecv: ") + message + ", type: 1\n");
    }
    EXPECT_EQ(w().statusEntry->text(), "Sending file failed");
}

TEST_F(ReceiveLoopTest, aNoticeAfterTheLastBlockTurnsFileSentIntoFailure) {
    testsupport::TempDir dir;
    const auto path = dir / "offer.bin";
    testsupport::writeFile(path, testsupport::randomBytes(40000));
    state.channelId.set("abc");
    state.localFilePath.set(path.string());
    deliver("Accepted");
    ASSERT_EQ(w().statusEntry->text(), "File sent");
    ASSERT_TRUE(w().transferBar->visible());
    // The id decides: a notice that names another channel must not touch the result shown for this
    // one.
    deliver("TransferFailed other"); // not this channel's
    EXPECT_EQ(w().statusEntry->text(), "File sent");
    deliver("TransferFailed abc"); // the download broke off after the last block
    EXPECT_EQ(w().statusEntry->text(), "Sending file failed");
    EXPECT_FALSE(w().transferBar->visible()) << "no digest of a file that did not arrive";
}

TEST_F(ReceiveLoopTest, theDigestStaysUntilTheNextOfferOrTheEndOfTheChannel) {
    const char* ends[] = {"Metadata Incoming file:a (1 byte, x/y):a:k", "Closed", "NoChannel"};
    for (const char* end : ends) {
        SCOPED_TRACE(end);
        // The literal is split after the UTF-8 bytes of the ellipsis because a hex escape takes in
        // every hex digit that follows; unsplit, "0123abcd" would become part of the last escape.
        w().transferBar->show("SHA-256 0123abcd\xE2\x80\xA6"
                              "0123abcd",
                              std::nullopt);
        // Joining must leave the digest in place; only the message delivered next may replace or
        // hide it.
        deliver("Joined abc");
        EXPECT_THAT(w().transferBar->text(), testing::StartsWith("SHA-256 "));
        deliver(end);
        if (std::string_view(end).starts_with("Metadata")) // the relay announced no extension
            EXPECT_EQ(w().transferBar->text(), gui::kPlainText);
        else
            EXPECT_FALSE(w().transferBar->visible()) << "outside a channel the row is hidden";
        application.waitIdle();
        // "NoChannel" leaves an error dialog open. The loop closes whatever is there, one at a
        // time, and does nothing after the other two messages.
        while (auto dialog = mainWindow().topDialog()) {
            dialog->press("OK");
            application.waitIdle();
        }
    }
}

TEST_F(ReceiveLoopTest, aClosedClientEndsTheLoopQuietly) {
    // Closed by the client itself, not by the relay: the loop has to tell this from a lost
    // connection, which it would answer by reconnecting.
    client->Close();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    gui::HandlerContext context{*client, state, window.widgets};
    gui::receiveLoop(context); // returns instead of reconnecting
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no read error is logged";
    // That no connection comes can only be shown by waiting a while; 300 ms bounds the wait.
    EXPECT_FALSE(server.nextConnection(std::chrono::milliseconds(300)))
        << "and no connection is opened";
}

TEST_F(ReceiveLoopTest, failedReadReconnectsOnceAndTracesTheEmptyMessage) {
    setLook(kWaiting);
    relay->close(); // the relay drops the connection
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    gui::HandlerContext context{*client, state, window.widgets};
    EXPECT_TRUE(continues(gui::receiveOnce(context)));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The failed read still passes through the trace, with an empty payload and -1 in place of an
    // opcode. An empty message matches no handler, so the look stays as it was.
    EXPECT_EQ(out, "\nrecv: , type: -1\n");
    EXPECT_THAT(err, testing::MatchesRegex(
                         "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} read error: .+\n"));
    EXPECT_EQ(look(), kWaiting) << "a reconnection changes nothing else";
    auto fresh = server.nextConnection();
    ASSERT_TRUE(fresh) << "a new connection was opened";
    // sent() reads from relay, and the old connection is closed; the check below has to listen on
    // the new one.
    relay = fresh;
    EXPECT_EQ(sent(), "<none>") << "nothing is sent on the new connection";
}

TEST_F(ReceiveLoopTest, failedReconnectionIsReported) {
    relay->close();
    // Point the client at a port where nothing listens, so the reconnection fails.
    app::ClientTestAccess::pointAt(*client,
                                   "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    gui::HandlerContext context{*client, state, window.widgets};
    auto end = gui::receiveOnce(context);
    // The output is not compared here, but both captures must be ended, or the next one to start
    // would abort the test program.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // Null if the turn ended with a ReceiveEnd, that is, if the failed reconnection was not passed
    // on to the caller.
    auto* failure = std::get_if<app::Failure>(&end);
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->message().empty());
}

} // namespace
} // namespace guitest
