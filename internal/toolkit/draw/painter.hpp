// Draws a window's widgets and dialogs with Dear ImGui, and turns the user's clicks and
// keys into the same calls code makes (tap, choose, press, ...). It builds one ImGui
// frame at a time under the core's lock, so a frame shows one consistent state; the calls
// that a frame's input asks for run after the lock is released.
// Knows nothing of GLFW or the renderer: the backend owns the ImGui context and the texture.
#pragma once

#include "toolkit/dialog.hpp"
#include "toolkit/widget.hpp"

#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

struct ImFont;
struct ImVec2;

namespace toolkit {
class Window;
}

namespace toolkit::detail {

class Painter final : private WidgetVisitor, private DialogVisitor {
public:
    // scale: the monitor's content scale; device-independent units times scale are pixels.
    explicit Painter(float scale);

    float scale() const { return scale_; }
    void setScale(float scale);

    // Puts the fonts the window needs into ImGui's atlas. True when the atlas was rebuilt
    // and the backend must upload it again. Call between frames.
    bool prepareFonts(Window& window);

    // True when a dialog drawn in the last frame has closed since. ImGui still hit-tests
    // the last frame's windows, so the next frame would give a click to the closed dialog;
    // the backend first builds a frame without new input to let it go.
    bool popupsOutdated(Window& window);

    // Builds one frame between ImGui::NewFrame() and ImGui::Render(), then runs the calls
    // its input asked for. viewport: the window's size in ImGui units.
    void buildFrame(Window& window, float viewportWidth, float viewportHeight);

private:
    using FontKey = std::pair<int, bool>; // pixel size, bold
    class FontCollector;

    void applyStyle();
    ImFont* font(float size, bool bold);
    void collectFonts(Window& window);

    float heightOf(Widget& widget, float width);
    void place(Widget& widget, float x, float y, float width, float height);
    void recordBounds(Widget& widget);
    void drawDialogs(const std::vector<std::shared_ptr<Dialog>>& dialogs, std::size_t index,
                     float viewportWidth, float viewportHeight);
    void drawButtonRow(Dialog& dialog, std::size_t highIndex);
    bool drawButton(const std::string& label, float x, float y, float width, float height,
                    bool high);
    void recordPart(Dialog& dialog, const std::string& part);
    void drawMessage(const std::string& message);
    void closeStalePopups(const std::vector<std::shared_ptr<Dialog>>& dialogs);
    // The window's dialogs that the toolkit draws, bottom to top: those the system shows
    // are left out. Call under the core's lock.
    static std::vector<std::shared_ptr<Dialog>> drawnDialogs(const Window& window);

    void visit(Text&) override;
    void visit(Button&) override;
    void visit(Select&) override;
    void visit(Entry&) override;
    void visit(Grid&) override;
    void visit(VStack&) override;
    void visit(ProgressBar&) override;

    void visit(MessageDialog&) override;
    void visit(FormDialog&) override;
    void visit(ConfirmDialog&) override;
    void visit(FileDialog&) override;

    float scale_;
    std::set<FontKey> wanted_;
    std::map<FontKey, ImFont*> fonts_;
    bool fontsDirty_ = true;
    std::set<unsigned int> dialogPopupIds_; // ImGui ids of the popups that are our dialogs
    std::vector<std::pair<const Dialog*, unsigned int>> drawnDialogs_; // by level, last frame

    // Per frame.
    bool measuring_ = false;
    float measured_ = 0;
    float slotX_ = 0, slotY_ = 0, slotWidth_ = 0, slotHeight_ = 0;
    bool focusNextEntry_ = false;
    bool focusTaken_ = false; // the entry asked to take the caret has it
    bool topDialog_ = false;
    bool recordParts_ = false;
    float viewportWidth_ = 0;
    std::vector<std::function<void()>> actions_;
};

} // namespace toolkit::detail
