// Message, confirmation and form dialogs without a window: what they show, how they stack,
// and that their callbacks run later, on the event thread, with the answer.
#include "toolkit/app.hpp"
#include "toolkit/dialogs.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

// Gives each test a fresh app with one window. app is declared first because the initializer of
// window calls it.
class Dialogs : public ::testing::Test {
protected:
    toolkit::App app;
    toolkit::Window& window = app.newWindow("Ferrovane");
};

TEST_F(Dialogs, errorDialogIsTitledErrorWithTheWholeMessageAndOneOkButton) {
    // The line breaks are part of the check: the message has to come back unchanged, not joined or
    // cut at the first line.
    const std::string message =
        "You have to close the channel\n before creating a new one,\n or join the channel on "
        "another device";
    auto dialog = toolkit::showError(window, message);
    EXPECT_EQ(dialog->kind(), toolkit::DialogKind::Error);
    EXPECT_EQ(dialog->title(), "Error");
    EXPECT_EQ(dialog->message(), message);
    EXPECT_EQ(dialog->buttons(), std::vector<std::string>{"OK"});
    EXPECT_TRUE(dialog->isOpen());
    EXPECT_EQ(window.topDialog(), dialog);
}

TEST_F(Dialogs, informationDialogShowsItsTitleAndText) {
    auto dialog = toolkit::showInformation(window, "File saved", "report.pdf");
    EXPECT_EQ(dialog->kind(), toolkit::DialogKind::Information);
    EXPECT_EQ(dialog->title(), "File saved");
    EXPECT_EQ(dialog->message(), "report.pdf");
    EXPECT_EQ(dialog->buttons(), std::vector<std::string>{"OK"});
}

// press tells whether it answered the dialog: false for an unknown button, which leaves the dialog
// open, and false again once the dialog has closed.
TEST_F(Dialogs, pressingOkClosesTheDialogOnce) {
    auto dialog = toolkit::showError(window, "Invalid channel id");
    EXPECT_FALSE(dialog->press("Cancel")); // no such button
    EXPECT_TRUE(dialog->isOpen());
    EXPECT_TRUE(dialog->press("OK"));
    EXPECT_FALSE(dialog->isOpen());
    EXPECT_TRUE(window.dialogs().empty());
    EXPECT_FALSE(dialog->press("OK"));
}

TEST_F(Dialogs, dialogsStackInTheOrderShownAndTheTopmostIsLast) {
    auto first = toolkit::showError(window, "Invalid channel id");
    auto second = toolkit::showInformation(window, "File saved", "a.txt");
    auto third = toolkit::showError(window, "Connection expired");
    EXPECT_EQ(window.dialogs(),
              (std::vector<std::shared_ptr<toolkit::Dialog>>{first, second, third}));
    EXPECT_EQ(window.topDialog(), third);
    // Taking the middle one shows that closing removes that very dialog, not whichever is on top,
    // and keeps the others in order.
    second->press("OK"); // answered out of order, e.g. from code
    EXPECT_EQ(window.dialogs(), (std::vector<std::shared_ptr<toolkit::Dialog>>{first, third}));
}

TEST_F(Dialogs, showingFromAHandlerReturnsAtOnce) {
    std::shared_ptr<toolkit::Dialog> shown;
    auto button = app.newButton("Create channel", [&] {
        // Nobody presses OK in this test, so a showError that waited for its answer would keep the
        // handler from finishing.
        shown = toolkit::showError(window, "Cannot download again"); // must not wait
    });
    button->tap();
    app.waitIdle();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->isOpen());
}

// The callback runs for both buttons and differs only in the flag, so the field can be read after
// Cancel too. The buttons are listed with Cancel first although OK is passed first.
TEST_F(Dialogs, formCallbackGetsTheAnswerOnTheEventThreadAndReadsTheField) {
    const struct {
        const char* button;
        bool answer;
    } cases[] = {{"OK", true}, {"Cancel", false}};
    for (const auto& c : cases) {
        auto pin = app.newPasswordEntry();
        // Left empty rather than false, so that in the Cancel case a callback that never ran is
        // told apart from one that brought false.
        std::optional<bool> answer;
        std::string typed;
        bool onEventThread = false;
        auto form = toolkit::showForm(window, "give pin", "OK", "Cancel", {{"pincode", pin}},
                                      [&, pin](bool confirmed) {
                                          answer = confirmed;
                                          typed = pin->text();
                                          onEventThread = app.onEventThread();
                                      });
        EXPECT_EQ(form->kind(), toolkit::DialogKind::Form);
        EXPECT_EQ(form->title(), "give pin");
        EXPECT_EQ(form->buttons(), (std::vector<std::string>{"Cancel", "OK"}));
        ASSERT_EQ(form->items().size(), 1u);
        EXPECT_EQ(form->items()[0].label, "pincode");
        EXPECT_EQ(form->items()[0].widget, pin);
        EXPECT_TRUE(pin->masked());

        pin->edit("0451");
        EXPECT_TRUE(form->press(c.button));
        // The locals are written on the event thread, so they are read only once the app is idle.
        app.waitIdle();
        EXPECT_EQ(answer, c.answer) << c.button;
        EXPECT_EQ(typed, "0451");
        EXPECT_TRUE(onEventThread);
        EXPECT_FALSE(form->isOpen());
    }
}

TEST_F(Dialogs, callbacksOfSeveralDialogsRunInTheOrderAnswered) {
    std::mutex mutex;
    std::vector<std::string> order;
    auto record = [&](const std::string& name) {
        // name is copied because the parameter ends when record returns, long before the callback
        // runs; mutex and order outlive the callbacks and are taken by reference.
        return [&, name](bool) {
            std::lock_guard lock(mutex);
            order.push_back(name);
        };
    };
    auto a = toolkit::showForm(window, "a", "OK", "Cancel", {}, record("a"));
    auto b = toolkit::showForm(window, "b", "OK", "Cancel", {}, record("b"));
    auto c = toolkit::showConfirm(window, "c", "sure?", "Yes", "No", record("c"));
    // The dialogs were shown as a, b, c and are answered as c, a, b, so neither the order shown
    // nor its reverse would pass.
    c->press("No");
    a->press("OK");
    b->press("Cancel");
    app.waitIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(Dialogs, aDialogAnsweredTwiceCallsBackOnce) {
    int calls = 0;
    auto form = toolkit::showForm(window, "give pin", "OK", "Cancel", {}, [&](bool) { ++calls; });
    // Two threads answer the same form with different buttons. Either may win, so only the number
    // of calls is checked, not the answer.
    std::thread other([&] { form->press("OK"); });
    form->press("Cancel");
    // Both presses must be over before waitIdle, or a late one could still queue a callback after
    // the count is read.
    other.join();
    app.waitIdle();
    EXPECT_EQ(calls, 1);
}

} // namespace
