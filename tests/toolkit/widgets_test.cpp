// Widgets without a window: their state, their placeholder rules, and on which thread and
// in which order their handlers run.
#include "platform/utf8_path.hpp"
#include "support/environment.hpp"
#include "toolkit/app.hpp"
#include "toolkit/core/event_queue.hpp"
#include "toolkit/errors.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects what handlers report, from any thread.
class Log {
public:
    // Handlers call this on the event thread while the test's own thread may be reading, so both
    // sides take the lock.
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so the caller can compare it after the lock is gone
    // while handlers go on adding.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Mutable so that the const lines() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A new text has no colour of its own, which the empty optional tells apart from one set to white.
TEST(Text, keepsItsStyle) {
    toolkit::App app;
    auto title = app.newText("Ferrovane");
    EXPECT_FALSE(title->colour().has_value());
    EXPECT_FALSE(title->bold());
    EXPECT_FALSE(title->centred());
    title->setColour(toolkit::Colour::white());
    title->setSize(24);
    title->setBold(true);
    title->setCentred(true);
    EXPECT_EQ(title->text(), "Ferrovane");
    EXPECT_EQ(title->colour(), toolkit::Colour::white());
    EXPECT_EQ(title->size(), 24);
    EXPECT_TRUE(title->bold());
    EXPECT_TRUE(title->centred());
    EXPECT_TRUE(title->bounds().empty()); // never drawn
}

// The handler writes plain locals from another thread. They may be read only after waitIdle, which
// returns once the handler has finished.
TEST(Button, tapRunsTheHandlerOnTheEventThreadNotTheCaller) {
    toolkit::App app;
    std::thread::id ranOn;
    bool onEventThread = false;
    auto button = app.newButton("Create channel", [&] {
        ranOn = std::this_thread::get_id();
        onEventThread = app.onEventThread();
    });
    button->setImportance(toolkit::Importance::High);
    button->tap();
    app.waitIdle();
    // A default thread id stands for no thread. Without this check a handler that never ran would
    // still pass the next one, as its id also differs from the caller's.
    EXPECT_NE(ranOn, std::thread::id());
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(onEventThread);
    EXPECT_EQ(button->label(), "Create channel");
    EXPECT_EQ(button->importance(), toolkit::Importance::High);
}

// Both buttons share one event thread, so handlers must neither overlap nor change places,
// whichever button was tapped.
TEST(Button, tapsFromSeveralButtonsRunOneAtATimeInOrder) {
    toolkit::App app;
    Log log;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    auto handler = [&](const std::string& name) {
        return [&, name] {
            // fetch_add returns the count before adding: 0 when no other handler is inside,
            // anything else when two run at once.
            if (running.fetch_add(1) != 0) {
                overlapped = true;
            }
            // Gives other threads a chance to run while the count is raised, so an overlap is more
            // likely to be caught.
            std::this_thread::yield();
            log.add(name);
            running.fetch_sub(1);
        };
    };
    auto a = app.newButton("A", handler("A"));
    auto b = app.newButton("B", handler("B"));
    std::vector<std::string> expected;
    // Multiples of 3 tap B and the rest tap A, giving B A A B A A and so on. The uneven pattern
    // would show handlers that were grouped by button or swapped.
    for (int i = 0; i < 50; ++i) {
        (i % 3 ? a : b)->tap();
        expected.push_back(i % 3 ? "A" : "B");
    }
    app.waitIdle();
    EXPECT_EQ(log.lines(), expected);
    EXPECT_FALSE(overlapped);
}

TEST(Button, aBlockingHandlerDoesNotBlockTheTapper) {
    toolkit::App app;
    std::mutex gate;
    // The gate is locked before the tap, so the handler cannot finish early. Were it run inside
    // tap(), it would wait for a lock its own thread holds and the test would hang.
    std::unique_lock held(gate);
    std::atomic<bool> done{false};
    auto button = app.newButton("Download File", [&] {
        std::lock_guard wait(gate); // blocks until the test lets go
        done = true;
    });
    button->tap(); // must return while the handler waits
    button->setLabel("still responsive");
    EXPECT_EQ(button->label(), "still responsive");
    // Certain rather than a matter of timing: the handler cannot get past the gate while this
    // thread holds it.
    EXPECT_FALSE(done);
    held.unlock();
    app.waitIdle();
    EXPECT_TRUE(done);
}

TEST(Button, tapUsesTheHandlerSetLast) {
    toolkit::App app;
    Log log;
    auto button = app.newButton("x", [&] { log.add("first"); });
    button->setOnTapped([&] { log.add("second"); });
    button->tap();
    app.waitIdle();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"second"});
}

// The null handler shows that a selection can be made with nobody listening. The placeholder's
// text stays stored throughout; only its visibility follows the selection.
TEST(Select, placeholderShowsOnlyWhileNothingIsSelected) {
    toolkit::App app;
    auto select = app.newSelect({"UUID", "words"}, nullptr);
    select->setPlaceholder("(Select one)");
    EXPECT_EQ(select->placeholder(), "(Select one)");
    EXPECT_TRUE(select->placeholderVisible());
    EXPECT_FALSE(select->selected().has_value());

    EXPECT_TRUE(select->setSelected("words"));
    EXPECT_FALSE(select->placeholderVisible());
    EXPECT_EQ(select->selected(), "words");

    select->clearSelected();
    EXPECT_TRUE(select->placeholderVisible());
}

// Selecting from code differs from choose(), which queues the handler for the event thread. Here
// it runs inside setSelected, so the locals it writes need no lock and no wait.
TEST(Select, selectingFromCodeCallsTheHandlerAtOnceOnTheCallingThread) {
    toolkit::App app;
    std::vector<std::string> seen;
    std::thread::id ranOn;
    auto select = app.newSelect({"UUID", "words"}, [&](const std::string& value) {
        seen.push_back(value);
        ranOn = std::this_thread::get_id();
    });
    EXPECT_TRUE(select->setSelected("words"));
    // No waitIdle: the handler has already run, here.
    EXPECT_EQ(seen, std::vector<std::string>{"words"});
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// The result says whether the option exists, not whether anything changed: the second "words"
// returns true but is not reported. Matching is case-sensitive, so "Words" is refused, and neither
// it nor the empty text disturbs the selected "UUID".
TEST(Select, codeSelectionRunsTheHandlerOnlyWhenTheSelectionChanges) {
    toolkit::App app;
    std::vector<std::string> seen;
    auto select =
        app.newSelect({"UUID", "words"}, [&](const std::string& value) { seen.push_back(value); });
    const struct {
        const char* text;
        bool found;
    } steps[] = {{"words", true}, {"words", true}, {"UUID", true}, {"Words", false}, {"", false}};
    for (const auto& step : steps) {
        EXPECT_EQ(select->setSelected(step.text), step.found) << step.text;
    }
    // The extra parentheses keep the preprocessor from taking the comma inside the braces as one
    // between macro arguments.
    EXPECT_EQ(seen, (std::vector<std::string>{"words", "UUID"}));
    EXPECT_EQ(select->selected(), "UUID");
}

// choose() stands for the user's pick. Unlike setSelected it reports a repeated choice too, so two
// accepted picks of "UUID" give two lines, while an option not on offer is refused and gives none.
TEST(Select, aUserChoiceQueuesTheHandlerOnTheEventThread) {
    toolkit::App app;
    Log log;
    auto select = app.newSelect({"UUID", "words"}, [&](const std::string& value) {
        log.add(value + (app.onEventThread() ? " on event thread" : " elsewhere"));
    });
    EXPECT_TRUE(select->choose("UUID"));
    EXPECT_FALSE(select->choose("nothing"));
    EXPECT_TRUE(select->choose("UUID")); // the option already shown: reported again
    app.waitIdle();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"UUID on event thread", "UUID on event thread"}));
    EXPECT_EQ(select->selected(), "UUID");
}

// The selection follows the option's text, not its position: "words" moves from second to first
// and stays selected. Once the list lacks it, the selection is cleared rather than passed to
// another option.
TEST(Select, newOptionsKeepTheSelectionOnlyIfStillOffered) {
    toolkit::App app;
    auto select = app.newSelect({"UUID", "words"}, nullptr);
    select->setSelected("words");
    select->setOptions({"words", "numbers"});
    EXPECT_EQ(select->selected(), "words");
    select->setOptions({"numbers"});
    EXPECT_FALSE(select->selected().has_value());
    EXPECT_TRUE(select->placeholderVisible());
}

TEST(Entry, placeholderShowsOnlyWhileTheTextIsEmpty) {
    toolkit::App app;
    const struct {
        const char* placeholder;
        const char* text;
        bool visible;
    } cases[] = {
        {"Disconnected", "", true},
        {"Disconnected", "Closed", false},
        {"", "", false}, // an empty placeholder never shows
        {"", "abc", false},
    };
    // Each case takes a new entry, so no text or placeholder carries over from the one before.
    for (const auto& c : cases) {
        auto entry = app.newMultiLineEntry();
        entry->setPlaceholder(c.placeholder);
        entry->setText(c.text);
        EXPECT_EQ(entry->placeholderVisible(), c.visible) << c.placeholder << "/" << c.text;
    }
}

// Three rows is a floor, not just a default: asking for 1 still gives 3, while 5 is taken as it
// is.
TEST(Entry, multiLineEntriesAreAtLeastThreeRowsAndKeepLineFeeds) {
    toolkit::App app;
    auto entry = app.newMultiLineEntry();
    EXPECT_EQ(entry->kind(), toolkit::EntryKind::MultiLine);
    EXPECT_EQ(entry->minRows(), 3);
    entry->setMinRows(1);
    EXPECT_EQ(entry->minRows(), 3);
    entry->setMinRows(5);
    EXPECT_EQ(entry->minRows(), 5);
    // The line feed at the end must survive as well, not only the one between the lines.
    entry->setText("one\ntwo\n");
    EXPECT_EQ(entry->text(), "one\ntwo\n");
}

TEST(Entry, onlyThePasswordEntryIsMasked) {
    toolkit::App app;
    EXPECT_TRUE(app.newPasswordEntry()->masked());
    EXPECT_FALSE(app.newEntry()->masked());
    EXPECT_FALSE(app.newMultiLineEntry()->masked());
}

// setText is the program's change and edit the user's, and only the second is reported. A handler
// that also ran for setText would leave two lines in the log. edit gives the whole new text, so
// "typed" replaces "from code" instead of joining it.
TEST(Entry, userEditsReachTheHandlerOnTheEventThreadButCodeChangesDoNot) {
    toolkit::App app;
    Log log;
    auto entry = app.newMultiLineEntry();
    entry->setOnChanged([&](const std::string& text) {
        log.add(text + (app.onEventThread() ? "@event" : "@other"));
    });
    entry->setText("from code");
    entry->edit("typed");
    app.waitIdle();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"typed@event"});
    EXPECT_EQ(entry->text(), "typed");
}

TEST(Containers, keepTheirChildrenInOrder) {
    toolkit::App app;
    auto left = app.newButton("left", nullptr);
    auto right = app.newSelect({}, nullptr);
    auto grid = app.newGrid(2, {left, right});
    auto stack = app.newVStack({app.newText("title"), grid});
    EXPECT_EQ(grid->columns(), 2);
    // Compares shared pointers, so the grid must hold these very widgets and not copies of them.
    EXPECT_EQ(grid->children(), (std::vector<std::shared_ptr<toolkit::Widget>>{left, right}));
    ASSERT_EQ(stack->children().size(), 2u);
    EXPECT_EQ(stack->children()[1], grid);
    // A null child is ignored, so the count stays at 2.
    stack->add(nullptr);
    EXPECT_EQ(stack->children().size(), 2u);
}

// The window is never shown, so what is read back is the state the setters stored. The second
// newWindow call returns the same window and gives it the new title.
TEST(Window, keepsTitleContentAndSizeWithoutADisplay) {
    toolkit::App app;
    auto& window = app.newWindow("Ferrovane");
    EXPECT_EQ(&app.newWindow("Ferrovane 2"), &window); // one window per application
    EXPECT_EQ(window.title(), "Ferrovane 2");
    auto stack = app.newVStack({});
    window.setContent(stack);
    window.resize({600, 400});
    EXPECT_EQ(window.content(), stack);
    EXPECT_EQ(window.size(), (toolkit::Size{600, 400}));
    EXPECT_TRUE(window.resizable());
    EXPECT_FALSE(window.isShown());
    EXPECT_TRUE(window.dialogs().empty());
}

// One thread makes all the drops, so their order is fixed and can be checked. Each drop arrives as
// one list with its paths in the order given, not sorted: b.txt stays ahead of a.txt.
TEST(Window, dropsFromAnotherThreadReachTheHandlerOnTheEventThreadInOrder) {
    toolkit::App app;
    auto& window = app.newWindow("Ferrovane");
    std::mutex mutex;
    std::vector<std::vector<std::filesystem::path>> drops;
    bool allOnEventThread = true;
    window.setOnDrop([&](std::vector<std::filesystem::path> paths) {
        std::lock_guard lock(mutex);
        allOnEventThread = allOnEventThread && app.onEventThread();
        drops.push_back(std::move(paths));
    });
    const std::vector<std::filesystem::path> first{
        "/tmp/b.txt", platform::pathFromUtf8("/home/me/Gr\u00fc\u00dfe aus K\u00f6ln.txt"),
        "/tmp/a.txt"};
    const std::vector<std::filesystem::path> second{"/srv/one more.bin"};
    std::thread dropper([&] {
        window.dropFiles(first);
        window.dropFiles({}); // no files, no drop
        window.dropFiles(second);
    });
    // Join before waiting: until the dropper has ended, the queue could be idle merely because a
    // drop has not been made yet.
    dropper.join();
    app.waitIdle();
    std::lock_guard lock(mutex);
    EXPECT_EQ(drops, (std::vector{first, second}));
    EXPECT_TRUE(allOnEventThread);
}

// A drop belongs to the handler in place when it is made. The early one has none and is not kept
// for a handler set later. The late one still reaches its handler, though that may be removed
// before the event thread gets to it, and the last again finds none.
TEST(Window, aDropWithoutAHandlerDoesNothingNotEvenLater) {
    toolkit::App app;
    auto& window = app.newWindow("Ferrovane");
    window.dropFiles({"/tmp/early.txt"});
    app.waitIdle();
    Log log;
    window.setOnDrop([&](std::vector<std::filesystem::path> paths) {
        log.add(platform::genericUtf8(paths.at(0)));
    });
    window.dropFiles({"/tmp/late.txt"});
    window.setOnDrop(nullptr);
    window.dropFiles({"/tmp/after removal.txt"});
    app.waitIdle();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"/tmp/late.txt"});
}

// Each change is whole: a reader on another thread sees one of the written texts, never
// a mix, while writers on two threads replace them. ThreadSanitizer checks the rest.
TEST(Widgets, settersFromOtherThreadsAreWhole) {
    toolkit::App app;
    auto entry = app.newMultiLineEntry();
    auto button = app.newButton("", nullptr);
    // The texts differ in both letter and length, so a reader would notice mixed contents as well
    // as one text cut to the other's size.
    const std::string first(4096, 'a');
    const std::string second(8192, 'b');
    std::atomic<bool> stop{false};
    auto writer = [&](const std::string& text) {
        // Each thread keeps its own copy of the text, while the widgets are shared by reference
        // and must outlive the joins below.
        return std::thread([&, text] {
            for (int i = 0; i < 2000; ++i) {
                entry->setText(text);
                button->setLabel(text);
            }
        });
    };
    std::thread a = writer(first);
    std::thread b = writer(second);
    int mixed = 0;
    std::thread reader([&] {
        while (!stop) {
            for (const auto& seen : {entry->text(), button->label()}) {
                // Empty counts as whole, because the reader may look before the first write.
                if (!seen.empty() && seen != first && seen != second) {
                    ++mixed;
                }
            }
        }
    });
    // The writers end first and only then is the reader told to stop, so it keeps reading for as
    // long as they write. Its join also makes the plain counter mixed ready to be read here.
    a.join();
    b.join();
    stop = true;
    reader.join();
    EXPECT_EQ(mixed, 0);
}

// Stopping from inside a task lets that task run to its end, but drops the one queued behind it
// and whatever is posted later. The stop at the end, from outside, shows that a second call is
// allowed.
TEST(EventQueue, stopLetsTheRunningTaskFinishAndDropsTheQueuedOnes) {
    Log log;
    toolkit::EventQueue queue;
    // Holds the first task back until the second is queued. Without it, the stop could come before
    // the second post, and the test would no longer show a queued task being dropped.
    std::promise<void> release;
    auto released = release.get_future();
    queue.post([&] {
        released.wait();
        queue.stop(); // from the event thread: no join on itself
        log.add("running one finished");
    });
    queue.post([&] { log.add("queued one ran"); });
    release.set_value();
    // Must return even though a queued task was dropped and will never run.
    queue.waitIdle();
    queue.post([&] { log.add("posted after stop"); });
    queue.stop();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"running one finished"});
}

// A task that waited for the queue to become idle would wait for its own end. The inner call
// therefore returns at once, and the outer one, on the test's thread, waits until the task is
// done.
TEST(EventQueue, waitIdleOnTheEventThreadReturnsAtOnce) {
    toolkit::App app;
    std::atomic<bool> returned{false};
    app.post([&] {
        app.waitIdle();
        returned = true;
    });
    app.waitIdle();
    EXPECT_TRUE(returned);
}

} // namespace

#ifndef _WIN32
namespace {

// The variable is set before the App exists, so the whole run sees the unreachable display. The
// error code gives the kind of failure to compare against, and the detail text must also name the
// display that was tried.
TEST(Window, withoutADisplayShowAndRunReturnsWithTheSystemsOwnReason) {
    testsupport::ScopedEnv env;
    env.set("DISPLAY", ":32767"); // no server there
    toolkit::App app;
    auto& window = app.newWindow("no display");
    const auto ec = window.showAndRun();
    EXPECT_EQ(ec, toolkit::Error::no_display);
    EXPECT_NE(window.failureDetail().find(":32767"), std::string::npos) << window.failureDetail();
}

} // namespace
#endif
