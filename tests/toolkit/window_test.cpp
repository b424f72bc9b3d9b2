// The gallery program in a real window under a private Xvfb, driven with xdotool like a
// user would, checked through its handlers' output and through screenshots.
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "x_session.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Box {
    double x = 0, y = 0, width = 0, height = 0;
    double right() const { return x + width; }
    double bottom() const { return y + height; }
    int cx() const { return static_cast<int>(std::lround(x + width / 2)); }
    int cy() const { return static_cast<int>(std::lround(y + height / 2)); }
};

std::optional<Box> parseBox(const std::string& text) {
    std::istringstream in(text);
    Box box;
    if (!(in >> box.x >> box.y >> box.width >> box.height)) {
        return std::nullopt;
    }
    return box;
}

bool near(xtest::Pixel p, int r, int g, int b, int tolerance = 10) {
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance &&
           std::abs(p.b - b) <= tolerance;
}

// Colours of the toolkit's theme, as they reach the screen.
constexpr int primary[] = {36, 112, 230};
constexpr int inputBackground[] = {44, 46, 51};

class GalleryWindow : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool", "import", "convert"}) {
            if (testsupport::findProgram(tool).empty()) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        std::string error;
        x = xtest::XServer::start(error);
        ASSERT_TRUE(x) << error;
        folder.write("a.txt", "old a");
        folder.write("sub/b.txt", "bee");
        auto environment = x->environment();
        // Mesa's llvmpipe renders on worker threads of its own, which lock and destroy
        // mutexes in ways ThreadSanitizer cannot see through (the driver is not
        // instrumented). Rendering on the calling thread keeps the window tests about
        // our own threads.
        environment.push_back("LP_NUM_THREADS=0");
        testsupport::ChildProcess::Options options;
        options.environment = environment;
        options.pipeInput = true;
        options.pipeOutput = true;
        options.log = logs.path() / "gallery.err";
        gallery = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{TOOLKIT_GALLERY, "--commands", "--folder",
                                     folder.path().string()},
            options);
        expectLine("shown");
        // The window may be mapped a moment after the gallery says so.
        const auto deadline = xtest::Clock::now() + xtest::defaultWait;
        for (;;) {
            const auto found = x->xdotool({"search", "--name", "^Toolkit gallery$"});
            if (found.status == 0) {
                window = found.output.substr(0, found.output.find('\n'));
                break;
            }
            requireGallery();
            if (xtest::Clock::now() >= deadline) {
                giveUp("no window titled \"Toolkit gallery\" appeared");
            }
            std::this_thread::sleep_for(50ms);
        }
        // No window manager here: give the window the keyboard ourselves.
        x->xdotool({"windowfocus", "--sync", window});
    }

    void TearDown() override {
        if (gallery && !closed && !broken && !gallery->exitStatus()) {
            // A graceful end, so that a sanitizer build checks the gallery's exit as well.
            gallery->writeLine("close");
            gallery->closeInput();
            EXPECT_TRUE(gallery->waitForPrefix("closed")) << transcript();
            EXPECT_EQ(gallery->wait(), 0) << gallery->account();
        } else if (gallery && !closed && !broken) {
            ADD_FAILURE() << "gallery: " << gallery->account();
        }
    }

    std::string transcript() const {
        std::string all;
        for (const auto& line : gallery->transcript()) {
            all += line + "\n";
        }
        return all;
    }

    // Ends the test at once: after a missed answer nothing later can be trusted, and
    // every further wait would only add its own time-out.
    [[noreturn]] void giveUp(const std::string& what) {
        broken = true;
        throw std::runtime_error(what + "\ngallery: " + gallery->account() + "\nits output:\n" +
                                 transcript());
    }

    // A gallery that died, or stopped answering, fails the test now, not at a later
    // time-out or as an X error about a window that is gone.
    void requireGallery() {
        if (broken) {
            giveUp("the gallery stopped answering earlier");
        }
        if (gallery->exitStatus()) {
            giveUp("the gallery is gone");
        }
    }

    void expectLine(const std::string& prefix) {
        if (!gallery->waitForPrefix(prefix)) {
            giveUp("no line starting with \"" + prefix + "\"");
        }
    }

    void expectExactLine(const std::string& line) {
        if (!gallery->waitForLine([&](const std::string& l) { return l == line; })) {
            giveUp("no line \"" + line + "\"");
        }
    }

    // Asks the gallery again and again until the answer is not "none".
    std::optional<Box> ask(const std::string& request, const std::string& replyPrefix) {
        const auto deadline = xtest::Clock::now() + xtest::defaultWait;
        while (xtest::Clock::now() < deadline) {
            requireGallery();
            if (!gallery->writeLine(request)) {
                giveUp("cannot write \"" + request + "\"");
            }
            auto reply = gallery->waitForPrefix(replyPrefix);
            if (!reply) {
                giveUp("no answer to \"" + request + "\"");
            }
            if (auto box = parseBox(reply->substr(replyPrefix.size()))) {
                return box;
            }
            // Not drawn yet: the window draws it within a frame or two.
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    Box bounds(const std::string& name) {
        auto box = ask("bounds " + name, "bounds " + name + " ");
        EXPECT_TRUE(box) << name;
        return box.value_or(Box{});
    }

    std::optional<Box> part(const std::string& name, const std::string& item) {
        return ask("part " + name + " " + item, "part " + name + " " + item + " ");
    }

    std::optional<Box> dialogPart(const std::string& item) {
        return ask("dialog " + item, "dialog " + item + " ");
    }

    // Waits until the open dialogs are these kinds, bottom to top.
    bool dialogsAre(const std::string& kinds) {
        const auto deadline = xtest::Clock::now() + xtest::defaultWait;
        std::string expected =
            "dialogs " +
            std::to_string(kinds.empty() ? 0 : 1 + std::count(kinds.begin(), kinds.end(), ' '));
        if (!kinds.empty()) {
            expected += " " + kinds;
        }
        while (xtest::Clock::now() < deadline) {
            requireGallery();
            gallery->writeLine("dialogs");
            auto reply = gallery->waitForPrefix("dialogs ");
            if (!reply) {
                giveUp("no answer to \"dialogs\"");
            }
            if (*reply == expected) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    void click(const Box& box, int count = 1) {
        requireGallery();
        auto result = x->xdotool({"mousemove", "--window", window, std::to_string(box.cx()),
                                  std::to_string(box.cy()), "click", "--repeat",
                                  std::to_string(count), "--delay", "80", "1"});
        EXPECT_EQ(result.status, 0) << result.output;
    }

    void type(const std::string& text) {
        requireGallery();
        EXPECT_EQ(x->xdotool({"type", "--delay", "25", text}).status, 0);
    }

    void key(const std::string& name) {
        requireGallery();
        EXPECT_EQ(x->xdotool({"key", name}).status, 0);
    }

    xtest::Image shot(const std::string& name) {
        requireGallery();
        std::filesystem::create_directories(SHOTS_DIR);
        auto image = x->screenshot(std::filesystem::path(SHOTS_DIR) / (name + ".png"));
        EXPECT_TRUE(image) << name;
        return image.value_or(xtest::Image{});
    }

    std::unique_ptr<xtest::XServer> x;
    testsupport::TempDir folder{"toolkit-test"};
    testsupport::TempDir logs{"toolkit-test"};
    std::unique_ptr<testsupport::ChildProcess> gallery;
    std::string window;
    bool closed = false;
    bool broken = false;
};

TEST_F(GalleryWindow, showsItsTitleAndTheFiveRowsAlignedAtItsSize) {
    EXPECT_EQ(x->xdotool({"getwindowname", window}).output, "Toolkit gallery\n");
    const auto geometry = x->xdotool({"getwindowgeometry", window}).output;
    EXPECT_NE(geometry.find("Geometry: 600x400"), std::string::npos) << geometry;

    const Box title = bounds("title");
    const Box idTypeButton = bounds("idTypeButton");
    const Box idTypeSelect = bounds("idTypeSelect");
    const Box primaryButton = bounds("primaryButton");
    const Box joinButton = bounds("joinButton");
    const Box idEntry = bounds("idEntry");
    const Box statusEntry = bounds("statusEntry");

    // Every row spans the same width; rows follow each other with the same spacing.
    for (const Box& row : {idTypeButton, primaryButton, idEntry, statusEntry}) {
        EXPECT_NEAR(row.x, title.x, 0.5);
    }
    for (const Box& row : {idTypeSelect, joinButton, idEntry, statusEntry}) {
        EXPECT_NEAR(row.right(), title.right(), 0.5);
    }
    const double spacing = idTypeButton.y - title.bottom();
    EXPECT_GT(spacing, 0);
    EXPECT_NEAR(primaryButton.y - idTypeButton.bottom(), spacing, 0.5);
    EXPECT_NEAR(idEntry.y - primaryButton.bottom(), spacing, 0.5);
    EXPECT_NEAR(statusEntry.y - idEntry.bottom(), spacing, 0.5);
    // Grid rows: two cells of equal width, the same spacing between them, one height.
    for (const auto& [left, right] :
         {std::pair{idTypeButton, idTypeSelect}, std::pair{primaryButton, joinButton}}) {
        EXPECT_NEAR(left.width, right.width, 1.0);
        EXPECT_NEAR(right.x - left.right(), spacing, 0.5);
        EXPECT_EQ(left.y, right.y);
        EXPECT_EQ(left.height, right.height);
    }
    // The title is 24 units high; entries hold at least three rows of 14-unit text.
    EXPECT_NEAR(title.height, 24, 0.5);
    EXPECT_GE(idEntry.height, 3 * 14);
    EXPECT_EQ(statusEntry.height, idEntry.height);
    EXPECT_LT(statusEntry.bottom(), 400); // the rest of the height stays empty below

    const auto image = shot("layout");
    ASSERT_GT(image.width, 600);

    // The title's white glyphs are centred on the window.
    int left = image.width, right = -1, top = image.height, bottom = -1;
    for (int y = static_cast<int>(title.y); y < static_cast<int>(title.bottom()); ++y) {
        for (int px = 0; px < 600; ++px) {
            if (near(image.at(px, y), 255, 255, 255, 30)) {
                left = std::min(left, px);
                right = std::max(right, px);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    ASSERT_GT(right, left) << "no white title text";
    EXPECT_NEAR((left + right + 1) / 2.0, 300, 2.0);
    EXPECT_GE(bottom - top + 1, 14); // a 24 px cap height, not 14 px body text

    // High importance: filled with the primary colour, the label in white.
    for (const Box& button : {idTypeButton, primaryButton, joinButton}) {
        EXPECT_TRUE(near(image.at(static_cast<int>(button.x) + 3, button.cy()), primary[0],
                         primary[1], primary[2]));
        bool whiteLabel = false;
        for (int px = static_cast<int>(button.x); px < static_cast<int>(button.right()); ++px) {
            whiteLabel = whiteLabel || near(image.at(px, button.cy()), 255, 255, 255, 40);
        }
        EXPECT_TRUE(whiteLabel);
    }
    // The entries are input fields; only the status entry shows its grey placeholder.
    auto greyText = [&](const Box& entry) {
        int count = 0;
        for (int y = static_cast<int>(entry.y) + 4; y < static_cast<int>(entry.y) + 22; ++y) {
            for (int px = static_cast<int>(entry.x) + 4; px < static_cast<int>(entry.x) + 120;
                 ++px) {
                const auto p = image.at(px, y);
                count +=
                    p.r > 90 && p.r < 200 && std::abs(p.r - p.g) < 12 && std::abs(p.g - p.b) < 16;
            }
        }
        return count;
    };
    EXPECT_TRUE(near(image.at(idEntry.cx(), idEntry.cy()), inputBackground[0], inputBackground[1],
                     inputBackground[2], 4));
    EXPECT_EQ(greyText(idEntry), 0);
    EXPECT_GT(greyText(statusEntry), 20);
}

TEST_F(GalleryWindow, typingIntoTheEntriesChoosingInTheSelectAndTapping) {
    click(bounds("idEntry"));
    type("abc-def");
    expectExactLine("idEntry: abc-def");

    click(bounds("statusEntry"));
    type("first line");
    key("Return");
    type("a second line that is much wider than the entry itself, so it scrolls sideways");
    expectExactLine("statusEntry: first line\\na second line that is much wider than the entry "
                    "itself, so it scrolls sideways");
    shot("typed");

    click(bounds("idTypeSelect"));
    const auto uuid = part("idTypeSelect", "UUID");
    ASSERT_TRUE(uuid);
    shot("select-open");
    click(*uuid);
    expectLine("Selected ID type: UUID");

    click(bounds("primaryButton"));
    expectLine("tapped: Create channel");
}

TEST_F(GalleryWindow, opensEachMessageDialogAndTheFormThroughClicksAndKeys) {
    const auto before = shot("before-dialogs");
    const Box title = bounds("title");
    const auto titlePixel = before.at(title.cx(), title.cy());

    click(bounds("errorButton"));
    ASSERT_TRUE(dialogsAre("Error"));
    const auto ok = dialogPart("OK");
    ASSERT_TRUE(ok);
    const auto error = shot("error-dialog");
    // Modal: the window beneath is dimmed.
    const auto dimmed = error.at(title.cx(), title.cy());
    EXPECT_LT(dimmed.r + dimmed.g + dimmed.b, titlePixel.r + titlePixel.g + titlePixel.b);
    click(*ok);
    ASSERT_TRUE(dialogsAre(""));

    click(bounds("infoButton"));
    ASSERT_TRUE(dialogsAre("Information"));
    ASSERT_TRUE(dialogPart("OK"));
    shot("information-dialog");
    key("Return");
    ASSERT_TRUE(dialogsAre(""));

    click(bounds("formButton"));
    ASSERT_TRUE(dialogsAre("Form"));
    ASSERT_TRUE(dialogPart("OK"));
    type("4321"); // the field has the caret when the form opens
    shot("form-dialog");
    key("Return");
    expectLine("form: confirmed=1 pin=4321");

    click(bounds("formButton"));
    ASSERT_TRUE(dialogsAre("Form"));
    const auto cancel = dialogPart("Cancel");
    ASSERT_TRUE(cancel);
    type("99");
    click(*cancel);
    expectLine("form: confirmed=0 pin=99");
    ASSERT_TRUE(dialogsAre(""));
}

TEST_F(GalleryWindow, fileDialogsChooseByTypedPathAndByClickingThroughTheListing) {
    const auto base = folder.path().generic_string();

    click(bounds("openButton"));
    ASSERT_TRUE(dialogsAre("FileOpen"));
    ASSERT_TRUE(dialogPart("path"));
    shot("open-dialog");
    type("a.txt");
    key("Return");
    expectLine("opened: " + base + "/a.txt file://" + base + "/a.txt");

    click(bounds("openButton"));
    ASSERT_TRUE(dialogsAre("FileOpen"));
    const auto sub = dialogPart("sub");
    ASSERT_TRUE(sub);
    click(*sub);
    const auto file = dialogPart("b.txt");
    ASSERT_TRUE(file);
    click(*file, 2);
    expectLine("opened: " + base + "/sub/b.txt");

    click(bounds("openButton"));
    ASSERT_TRUE(dialogsAre("FileOpen"));
    key("Escape");
    expectLine("open cancelled");

    click(bounds("saveButton"));
    ASSERT_TRUE(dialogsAre("FileSave"));
    ASSERT_TRUE(dialogPart("path"));
    type("new.txt");
    key("Return");
    expectLine("saved: " + base + "/new.txt");
    EXPECT_EQ(folder.read("new.txt"), "written by the gallery\n");

    click(bounds("saveButton"));
    ASSERT_TRUE(dialogsAre("FileSave"));
    ASSERT_TRUE(dialogPart("path"));
    const auto saveCancel = dialogPart("Cancel");
    ASSERT_TRUE(saveCancel);
    type(base + "/a.txt"); // the whole field is selected, so a full path replaces it
    key("Return");
    ASSERT_TRUE(dialogsAre("FileSave Confirm"));
    const auto replace = dialogPart("Replace");
    ASSERT_TRUE(replace);
    shot("replace-question");
    // Only the topmost dialog takes input: the save dialog's Cancel beneath does nothing.
    click(*saveCancel);
    ASSERT_TRUE(dialogPart("Replace"));
    EXPECT_TRUE(dialogsAre("FileSave Confirm"));
    EXPECT_EQ(folder.read("a.txt"), "old a");
    click(*replace);
    expectLine("saved: " + base + "/a.txt");
    EXPECT_EQ(folder.read("a.txt"), "written by the gallery\n");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"a.txt", "new.txt", "sub"}));
}

// A real XDND drop from another program, as a file manager makes it, with names that
// need percent-encoding on the way.
TEST_F(GalleryWindow, filesDroppedFromAnotherProgramReachTheHandlerInOrder) {
    const auto greeting = folder.write("Gr\u00fc\u00dfe aus K\u00f6ln.txt", "hallo");
    const auto other = folder.path() / "sub" / "b.txt";
    const Box title = bounds("title");
    auto drop = [&](const std::vector<std::filesystem::path>& files) {
        requireGallery();
        std::vector<std::string> argv{X_DROP_FILE, window, std::to_string(title.cx()),
                                      std::to_string(title.cy())};
        for (const auto& file : files) {
            argv.push_back(file.string());
        }
        testsupport::ChildProcess::Options options;
        options.environment = x->environment();
        options.pipeInput = true;
        options.pipeOutput = true;
        options.log = logs.path() / "x_drop_file.err";
        testsupport::ChildProcess dropper(argv, options);
        dropper.closeInput();
        EXPECT_EQ(dropper.wait(), 0) << "x_drop_file " << dropper.account();
    };

    drop({greeting, other});
    expectExactLine("dropped:\t" + greeting.generic_string() + "\t" + other.generic_string());

    // A modal dialog does not hold drops back: the application decides what they mean.
    click(bounds("errorButton"));
    ASSERT_TRUE(dialogsAre("Error"));
    drop({other});
    expectExactLine("dropped:\t" + other.generic_string());
}

TEST_F(GalleryWindow, closingTheWindowWithADialogOpenEndsTheRun) {
    click(bounds("errorButton"));
    ASSERT_TRUE(dialogsAre("Error"));
    ASSERT_TRUE(x->closeWindow(std::stoul(window)));
    expectLine("closed");
    gallery->closeInput();
    EXPECT_EQ(gallery->wait(), 0) << gallery->account();
    closed = true;
}

} // namespace
