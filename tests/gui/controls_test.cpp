// The four controls and the transitions they make, headless, with the real
// Client talking to a scripted relay.
#include "gui_fixture.hpp"
#include "toolkit/file_dialog.hpp"

#include <gmock/gmock.h>

namespace guitest {
namespace {

using gui::JoinIdle;
using gui::JoinInChannel;
using gui::JoinRequested;
using gui::PrimaryCanDownload;
using gui::PrimaryCanSend;
using gui::PrimaryDownloaded;
using gui::PrimaryIdle;
using gui::PrimaryWaiting;

// Both entries start empty, yet only the status entry shows a placeholder: "Disconnected" is
// placeholder text there, not content. The ID entry's placeholder is itself empty, so nothing
// counts as visible.
TEST_F(GuiTest, startsWithWordsSelectedAndTheStartLabels) {
    EXPECT_EQ(startupOutput, "Selected ID type: words\n");
    EXPECT_EQ(window.idTypeSelect->selected(), "words");
    EXPECT_FALSE(window.idTypeSelect->placeholderVisible());
    EXPECT_EQ(mainWindow().title(), "Ferrovane");
    EXPECT_EQ(w().primaryButton->label(), "Create channel");
    EXPECT_EQ(w().joinButton->label(), "Join channel");
    EXPECT_EQ(window.idTypeButton->label(), "Select ID type:");
    EXPECT_EQ(w().idEntry->text(), "");
    EXPECT_FALSE(w().idEntry->placeholderVisible()) << "idEntry has an empty placeholder";
    EXPECT_TRUE(w().statusEntry->placeholderVisible());
    EXPECT_EQ(w().statusEntry->placeholder(), "Disconnected");
    EXPECT_TRUE(state.useShortIds);
    EXPECT_EQ(state.primaryState, PrimaryIdle);
    EXPECT_EQ(state.joinState, JoinIdle);
}

// The table picks every option twice in a row. The second pick changes nothing on screen, so its
// printed line can only come from the handler running again.
TEST_F(GuiTest, idTypeChoicesSetTheFlagAndPrintEveryTime) {
    EXPECT_EQ(tap(*window.idTypeButton), "Select ID type button pressed\n");
    // Choosing the option already shown runs the handler again.
    const struct {
        const char* option;
        bool shortIds;
    } cases[] = {{"UUID", false}, {"UUID", false}, {"words", true}, {"words", true}};
    for (const auto& c : cases) {
        // The capture opens before the choice and closes after waitIdle, so output from a handler
        // that is queued rather than called directly is still counted.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(window.idTypeSelect->choose(c.option));
        application.waitIdle();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("Selected ID type: ") + c.option + "\n");
        EXPECT_EQ(state.useShortIds, c.shortIds) << c.option;
        EXPECT_EQ(window.idTypeSelect->selected(), c.option);
    }
}

// Each row forces a state, taps once and compares output, message, next state and dialog. The
// label stays "Create channel" throughout, so a handler that went by the label instead of
// state.primaryState would fail from the third row on.
TEST_F(GuiTest, primaryTapActsOnTheStateItReads) {
    const std::string waitingText =
        "You have to close the channel\n before creating a new one,\n or join the channel on "
        "another device";
    const struct {
        gui::PrimaryState primary;
        bool shortIds;
        std::string printed;
        std::string sent;
        gui::PrimaryState after;
        // An empty string means no dialog may open. "open" and "save" stand for the file dialogs,
        // and any other text is compared with title, colon and message joined, as in "Error:
        // Cannot download again".
        std::string dialog; // title and message of an error, or the file dialog kind
    } cases[] = {
        {PrimaryIdle, true, "Create channel button pressed\n", "createShortID", PrimaryWaiting, ""},
        {PrimaryIdle, false, "Create channel button pressed\n", "createID", PrimaryWaiting, ""},
        {PrimaryWaiting, true, "", "<none>", PrimaryWaiting, "Error: " + waitingText},
        {PrimaryDownloaded, true, "", "<none>", PrimaryDownloaded, "Error: Cannot download again"},
        {PrimaryCanSend, true, "", "<none>", PrimaryCanSend, "open"},
        {PrimaryCanDownload, true, "", "<none>", PrimaryCanDownload, "save"},
        {gui::PrimaryState{7}, true, "", "<none>", gui::PrimaryState{7}, ""}, // no such state
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.primary);
        // Written afresh for each row because the first one leaves PrimaryWaiting behind, which
        // would turn the second tap into an error message instead of a createID.
        state.primaryState = c.primary;
        state.useShortIds = c.shortIds;
        EXPECT_EQ(tap(*w().primaryButton), c.printed);
        EXPECT_EQ(sent(), c.sent);
        EXPECT_EQ(state.primaryState, c.after);
        EXPECT_EQ(w().primaryButton->label(), "Create channel") << "no label changes";
        auto top = mainWindow().topDialog();
        if (c.dialog.empty()) {
            EXPECT_TRUE(noDialog());
        } else if (c.dialog == "open" || c.dialog == "save") {
            ASSERT_TRUE(top);
            EXPECT_EQ(top->kind(), c.dialog == "open" ? toolkit::DialogKind::FileOpen
                                                      : toolkit::DialogKind::FileSave);
            // The dialog has to be closed here: the check at the end of the pass wants none open,
            // and the next row looks at whatever is on top.
            top->press("Cancel");
        } else {
            auto message = topMessage();
            ASSERT_TRUE(message);
            EXPECT_EQ(message->title() + ": " + message->message(), c.dialog);
            EXPECT_EQ(message->buttons(), std::vector<std::string>{"OK"});
            message->press("OK");
        }
        application.waitIdle();
        EXPECT_TRUE(noDialog());
    }
    // The rows read sent() before they cancel, so this last read catches a message that only the
    // cancelling would have caused.
    EXPECT_EQ(sent(), "<none>") << "cancelling the file dialogs sends nothing";
}

// With words selected any text passes, even an empty one. With UUID selected only the length
// counts, in bytes and not characters: 36 times 'x' is accepted, a well-formed UUID plus a newline
// has 37 bytes and is refused, and 34 letters plus the two-byte "é" make 36 and pass.
TEST_F(GuiTest, joinAcceptsAnyWordsIdAndOnly36ByteUuids) {
    const struct {
        bool shortIds;
        std::string typed;
        bool accepted;
    } cases[] = {
        {true, "", true},
        {true, "apple-river-stone", true},
        {true, "with blanks and\nline", true},
        {false, std::string(36, 'x'), true},
        {false, std::string(35, 'x'), false},
        {false, std::string(37, 'x'), false},
        {false, "123e4567-e89b-12d3-a456-426614174000\n", false},
        {false, std::string(34, 'a') + "é", true}, // 34 + 2 UTF-8 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // An accepted row leaves JoinRequested and PrimaryWaiting, and in JoinRequested the button
        // sends nothing, so both states go back to idle first. The "before" ID shows whether a
        // refused join touched the stored one.
        state.primaryState = PrimaryIdle;
        state.joinState = JoinIdle;
        state.channelId.set("before");
        state.useShortIds = c.shortIds;
        w().idEntry->setText(c.typed);
        // The typed text is echoed ahead of the format check, so refused IDs appear in the output
        // too, including their line breaks.
        EXPECT_EQ(tap(*w().joinButton),
                  "Join channel button pressed\nTextBox content: " + c.typed + "\n");
        if (c.accepted) {
            // The ID follows the keyword unchanged. For the empty row the message is therefore
            // "joinID " with its trailing blank.
            EXPECT_EQ(sent(), "joinID " + c.typed);
            EXPECT_EQ(state.channelId.get(), c.typed);
            EXPECT_EQ(state.joinState, JoinRequested);
            EXPECT_EQ(state.primaryState, PrimaryWaiting);
            EXPECT_TRUE(noDialog());
        } else {
            EXPECT_EQ(sent(), "<none>");
            EXPECT_EQ(state.channelId.get(), "before");
            EXPECT_EQ(state.joinState, JoinIdle);
            auto message = topMessage();
            ASSERT_TRUE(message);
            EXPECT_EQ(message->message(), "Invalid channel id format");
            // A message left open would make a later accepted row fail, since that one expects no
            // dialog.
            message->press("OK");
            application.waitIdle();
        }
        EXPECT_EQ(w().joinButton->label(), "Join channel");
    }
}

// While an earlier request is unanswered, a tap still echoes the entry but then prints "Button 2
// disabled" and leaves the connection and the state alone.
TEST_F(GuiTest, joinWhileRequestedOnlyPrints) {
    state.joinState = JoinRequested;
    w().idEntry->setText("abc");
    EXPECT_EQ(tap(*w().joinButton),
              "Join channel button pressed\nTextBox content: abc\nButton 2 disabled\n");
    EXPECT_EQ(sent(), "<none>");
    EXPECT_EQ(state.joinState, JoinRequested);
}

// The intact connection has to come first: Close() is not undone within the test, so after the
// broken pass nothing could be sent any more.
TEST_F(GuiTest, closingResetsEverythingEvenWhenTheSendFails) {
    for (bool broken : {false, true}) {
        SCOPED_TRACE(broken);
        // Every value checked at the end starts out different from its reset value, so a reset
        // that skipped one of them would show.
        state.joinState = JoinInChannel;
        state.primaryState = PrimaryCanDownload;
        state.channelId.set("apple-river-stone");
        w().idEntry->setText("apple-river-stone");
        w().statusEntry->setText("Joined");
        w().joinButton->setLabel("Close channel");
        w().primaryButton->setLabel("Download File");
        if (broken)
            client->Close(); // every write on the connection now fails
        const std::string out = tap(*w().joinButton);
        if (broken) {
            // The reason for the failed write comes from below and may vary, so only some text is
            // required there. MatchesRegex compares the whole output, which also rules out further
            // lines.
            EXPECT_THAT(out, testing::MatchesRegex(
                                 "Join channel button pressed\nTextBox content: "
                                 "apple-river-stone\nclosed channel\nError: closing channel "
                                 "failed:  .+\n"));
        } else {
            EXPECT_EQ(out, "Join channel button pressed\nTextBox content: apple-river-stone\n"
                           "closed channel\n");
            EXPECT_EQ(sent(), "closeId apple-river-stone");
        }
        // These checks run in both passes: a failed send is reported, but it must not keep the
        // window in the closed channel.
        EXPECT_EQ(state.channelId.get(), "");
        EXPECT_EQ(w().idEntry->text(), "");
        EXPECT_EQ(w().statusEntry->text(), "Disconnected");
        EXPECT_EQ(w().joinButton->label(), "Join channel");
        EXPECT_EQ(w().primaryButton->label(), "Create channel");
        EXPECT_EQ(state.joinState, JoinIdle);
        EXPECT_EQ(state.primaryState, PrimaryIdle);
    }
}

} // namespace
} // namespace guitest
