/*
 * Lays out and draws a window's widget tree and dialogs through ImGui, and keeps the font atlas
 * stocked with the pixel sizes they use. prepareFonts runs between frames because a rebuild
 * invalidates the ImFont pointers cached in fonts_. buildFrame then measures the content with
 * heightOf and draws it with place; both hand their sizes to the visit overloads through the slot
 * fields, saving and restoring them so that containers can nest. Calls that input asks for gather
 * in actions_ and run once the core's lock is released.
 */
#include "toolkit/draw/painter.hpp"

#include "toolkit/button.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/core/core.hpp"
#include "toolkit/draw/draw_helpers.hpp"
#include "toolkit/draw/fonts.hpp"
#include "toolkit/entry.hpp"
#include "toolkit/file_dialog.hpp"
#include "toolkit/form_dialog.hpp"
#include "toolkit/message_dialogs.hpp"
#include "toolkit/select.hpp"
#include "toolkit/text.hpp"
#include "toolkit/theme.hpp"
#include "toolkit/window.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <string_view>

namespace toolkit::detail {

using namespace draw;

// A zero, negative or NaN scale becomes 1, as recorded bounds are divided by it. The ImGui context
// must already exist, since applyStyle writes into it.
Painter::Painter(float scale) : scale_(scale > 0 ? scale : 1) {
    applyStyle();
}

void Painter::setScale(float scale) {
    scale_ = scale > 0 ? scale : 1;
    // Fonts are baked at pixel sizes, so the next prepareFonts must rebuild the atlas for the new
    // scale.
    fontsDirty_ = true;
    applyStyle();
}

void Painter::applyStyle() {
    // Starts from a fresh style because ScaleAllSizes multiplies in place: scaling the live style
    // twice by 1.5 would give 2.25.
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.WindowPadding = {theme::padding, theme::padding};
    style.FramePadding = {theme::innerPaddingX, theme::innerPaddingY};
    style.ItemSpacing = {theme::spacing, theme::spacing};
    style.ItemInnerSpacing = {theme::spacing, theme::spacing};
    style.FrameRounding = theme::rounding;
    style.PopupRounding = theme::rounding;
    style.WindowRounding = 6;
    style.ChildRounding = theme::rounding;
    style.ScrollbarRounding = theme::rounding;
    style.GrabRounding = theme::rounding;
    style.WindowBorderSize = 1;
    style.PopupBorderSize = 1;
    style.FrameBorderSize = 1;
    style.ChildBorderSize = 1;
    style.WindowTitleAlign = {0.0f, 0.5f};
    style.ScrollbarSize = 12;

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = vec(theme::foreground);
    c[ImGuiCol_TextDisabled] = vec(theme::placeholder);
    c[ImGuiCol_WindowBg] = vec(theme::background);
    c[ImGuiCol_ChildBg] = vec(theme::inputBackground);
    c[ImGuiCol_PopupBg] = vec(theme::dialogBackground);
    c[ImGuiCol_Border] = vec(theme::inputBorder);
    c[ImGuiCol_BorderShadow] = {0, 0, 0, 0};
    c[ImGuiCol_FrameBg] = vec(theme::inputBackground);
    c[ImGuiCol_FrameBgHovered] = vec(lighter(theme::inputBackground));
    c[ImGuiCol_FrameBgActive] = vec(lighter(theme::inputBackground));
    c[ImGuiCol_TitleBg] = vec(mix(theme::dialogBackground, Colour::white(), 0.06f));
    c[ImGuiCol_TitleBgActive] = c[ImGuiCol_TitleBg];
    c[ImGuiCol_TitleBgCollapsed] = c[ImGuiCol_TitleBg];
    c[ImGuiCol_Button] = vec(theme::button);
    c[ImGuiCol_ButtonHovered] = vec(lighter(theme::button));
    c[ImGuiCol_ButtonActive] = vec(darker(theme::button));
    c[ImGuiCol_Header] = vec(theme::primary, 0.55f);
    c[ImGuiCol_HeaderHovered] = vec(theme::primary, 0.35f);
    c[ImGuiCol_HeaderActive] = vec(theme::primary, 0.7f);
    c[ImGuiCol_TextSelectedBg] = vec(theme::primary, 0.5f);
    c[ImGuiCol_NavHighlight] = vec(theme::primary);
    c[ImGuiCol_ModalWindowDimBg] = {0, 0, 0, 0.5f};
    c[ImGuiCol_ScrollbarBg] = {0, 0, 0, 0};
    // Has to follow the size assignments above, which are in unscaled units; a scrollbar of 12
    // becomes 18 at scale 1.5.
    style.ScaleAllSizes(scale_);
    ImGui::GetStyle() = style;
}

// Looks a font up by rounded pixel size and weight: size 14 at scale 1.25 is 17.5, so key 18. The
// pointer holds until prepareFonts next clears the atlas.
ImFont* Painter::font(float size, bool bold) {
    const FontKey key{static_cast<int>(std::lround(size * scale_)), bold};
    if (auto it = fonts_.find(key); it != fonts_.end()) {
        return it->second;
    }
    // Drawn with the nearest font this frame; the atlas gets the right one before the next.
    wanted_.insert(key);
    fontsDirty_ = true;
    const FontKey base{static_cast<int>(std::lround(theme::textSize * scale_)), bold};
    auto it = fonts_.find(base);
    return it != fonts_.end() ? it->second : ImGui::GetFont();
}

// Walks a window's content and its form dialogs' fields for the text sizes they draw.
class Painter::FontCollector final : public WidgetVisitor, public DialogVisitor {
public:
    FontCollector(std::set<FontKey>& wanted, float scale) : wanted_(wanted), scale_(scale) {}

    void visit(Text& text) override {
        // Must round exactly as font() does; a key that differed would leave font() without a
        // match and cost another rebuild.
        wanted_.insert({static_cast<int>(std::lround(text.size_ * scale_)), text.bold_});
    }
    void visit(Grid& grid) override { visitAll(grid.children_); }
    void visit(VStack& stack) override { visitAll(stack.children_); }
    // These add nothing here: prepareFonts requests the normal text size in both weights itself,
    // and font() notes any other size on first use.
    void visit(Button&) override {}
    void visit(Select&) override {}
    void visit(Entry&) override {}
    void visit(ProgressBar&) override {}

    void visit(FormDialog& dialog) override {
        for (const auto& item : dialog.items()) {
            item.widget->accept(*this);
        }
    }
    void visit(MessageDialog&) override {}
    void visit(ConfirmDialog&) override {}
    void visit(FileDialog&) override {}

private:
    void visitAll(const std::vector<std::shared_ptr<Widget>>& widgets) {
        for (const auto& widget : widgets) {
            widget->accept(*this);
        }
    }

    std::set<FontKey>& wanted_;
    float scale_;
};

// Adds to wanted_ without emptying it, so sizes found earlier stay in the atlas across rebuilds.
// The lock keeps the tree still during the walk.
void Painter::collectFonts(Window& window) {
    FontCollector collector{wanted_, scale_};
    std::lock_guard lock(window.core_->mutex());
    if (window.content_) {
        window.content_->accept(collector);
    }
    for (auto& dialog : window.dialogs_) {
        dialog->accept(collector);
    }
}

bool Painter::prepareFonts(Window& window) {
    const int base = static_cast<int>(std::lround(theme::textSize * scale_));
    wanted_.insert({base, false});
    wanted_.insert({base, true});
    collectFonts(window);
    // A rebuild is due when a wanted key has no font yet, even if nothing set fontsDirty_.
    const bool missing = std::any_of(wanted_.begin(), wanted_.end(),
                                     [&](const FontKey& key) { return !fonts_.contains(key); });
    if (!fontsDirty_ && !missing) {
        return false;
    }
    ImGuiIO& io = ImGui::GetIO();
    // Clear destroys the ImFont objects, so the cached pointers in fonts_ have to go with them.
    io.Fonts->Clear();
    fonts_.clear();
    const auto& fonts = fontData();
    for (const auto& key : wanted_) {
        // Bold text falls back to the regular face when there is no bold data.
        const auto data = key.second && !fonts.bold.empty() ? fonts.bold : fonts.regular;
        ImFont* loaded = nullptr;
        if (!data.empty()) {
            ImFontConfig config;
            config.OversampleH = 2;
            config.OversampleV = 1;
            config.FontDataOwnedByAtlas = false; // the data outlives the atlas
            loaded = io.Fonts->AddFontFromMemoryTTF(
                const_cast<std::byte*>(data.data()), static_cast<int>(data.size()),
                static_cast<float>(key.first), &config, glyphRanges());
        }
        // Reached when there is no font data or loading failed; the built-in font is asked for at
        // the same pixel size, so each key still gets an entry.
        if (!loaded) {
            ImFontConfig config;
            config.SizePixels = static_cast<float>(key.first);
            loaded = io.Fonts->AddFontDefault(&config);
        }
        fonts_[key] = loaded;
    }
    // The base key was inserted into wanted_ above, so this lookup finds a font the loop has just
    // loaded.
    io.FontDefault = fonts_[{base, false}];
    io.Fonts->Build();
    fontsDirty_ = false;
    return true;
}

void Painter::buildFrame(Window& window, float viewportWidth, float viewportHeight) {
    actions_.clear();
    {
        // Held until the frame's window has ended, then released by the end of this block, before
        // the actions run.
        std::lock_guard lock(window.core_->mutex());
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({viewportWidth, viewportHeight});
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
        ImGui::Begin("##content", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
        // Begin has already read both values, so popping here keeps them from reaching dialogs
        // drawn later.
        ImGui::PopStyleVar(2);
        const auto dialogs = drawnDialogs(window);
        closeStalePopups(dialogs);
        if (window.content_) {
            // Under a dialog the content takes no input, also in the frame before ImGui's
            // modal popup opens: the model decides what is modal, not the popup's timing.
            ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
            // Tests all of the window's dialogs, not just the drawn ones, so a dialog shown by the
            // system blocks the content too. The alpha of 1 keeps the blocked content from fading.
            ImGui::BeginDisabled(!window.dialogs_.empty());
            const ImVec2 origin = ImGui::GetCursorScreenPos();
            const float width = ImGui::GetContentRegionAvail().x;
            // Measuring comes first because place needs a height, and the height depends on the
            // width, as with wrapped text.
            const float height = heightOf(*window.content_, width);
            place(*window.content_, origin.x, origin.y, width, height);
            // Widgets move the cursor as they are placed; this puts it at the content's bottom
            // edge, and the empty item makes the window's extent reach there.
            ImGui::SetCursorScreenPos({origin.x, origin.y + height});
            ImGui::Dummy({0, 0});
            ImGui::EndDisabled();
            ImGui::PopStyleVar();
        }
        drawDialogs(dialogs, 0, viewportWidth, viewportHeight);
        if (!dialogs.empty()) {
            // ImGui fades the dimming in over many frames; an event-driven loop draws few,
            // so dim at once.
            ImGui::GetCurrentContext()->DimBgRatio = 1.0f;
        }
        ImGui::End();
    }
    // The calls that input asked for take the lock themselves and may run handlers.
    auto actions = std::move(actions_);
    // The loop walks a local list, so an action that leads back into the painter cannot disturb
    // it; clearing gives the moved-from member a definite empty state.
    actions_.clear();
    for (auto& action : actions) {
        action();
    }
}

// Runs the widget's visit in measuring mode, where it reports its height through measured_. That
// field is not restored afterwards, so a container measuring its children must store its own total
// after the last child.
float Painter::heightOf(Widget& widget, float width) {
    const bool wasMeasuring = measuring_;
    const float savedWidth = slotWidth_;
    measuring_ = true;
    slotWidth_ = width;
    measured_ = 0;
    widget.accept(*this);
    measuring_ = wasMeasuring;
    slotWidth_ = savedWidth;
    return measured_;
}

// Gives the widget its slot in pixels and draws it. Width and height are at least 1, so a column
// squeezed to -4 still yields a valid item size.
void Painter::place(Widget& widget, float x, float y, float width, float height) {
    const float saved[] = {slotX_, slotY_, slotWidth_, slotHeight_};
    slotX_ = x;
    slotY_ = y;
    slotWidth_ = std::max(width, 1.0f);
    slotHeight_ = std::max(height, 1.0f);
    widget.accept(*this);
    // Reads the slot fields, so it has to run before they are restored.
    recordBounds(widget);
    slotX_ = saved[0];
    slotY_ = saved[1];
    slotWidth_ = saved[2];
    slotHeight_ = saved[3];
}

void Painter::recordBounds(Widget& widget) {
    // Converts pixels to device-independent units: a slot at x 150 with scale 1.5 is recorded at
    // 100.
    widget.bounds_ = {slotX_ / scale_, slotY_ / scale_, slotWidth_ / scale_, slotHeight_ / scale_};
}

// Takes the rectangle of the last ImGui item, so call it straight after submitting the part.
// Recording a name again replaces its former rectangle.
void Painter::recordPart(Dialog& dialog, const std::string& part) {
    if (!recordParts_) {
        return;
    }
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    dialog.parts_[part] = {min.x / scale_, min.y / scale_, (max.x - min.x) / scale_,
                           (max.y - min.y) / scale_};
}

// An invisible ImGui item does the hit testing and the look is painted over it. The id is the same
// for each button, so callers need a distinct id scope around each one. Painting submits no
// further item, so recordPart still sees the button afterwards.
bool Painter::drawButton(const std::string& label, float x, float y, float width, float height,
                         bool high) {
    ImGui::SetCursorScreenPos({x, y});
    const bool clicked =
        ImGui::InvisibleButton("##button", {std::max(width, 1.0f), std::max(height, 1.0f)});
    const bool hovered = ImGui::IsItemHovered();
    const bool held = ImGui::IsItemActive();
    const Colour base = high ? theme::primary : theme::button;
    // Held is tested first, because a pressed button is normally hovered as well.
    const Colour fill = held ? darker(base) : hovered ? lighter(base) : base;
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(min, max, packed(fill), ImGui::GetStyle().FrameRounding);
    const ImVec2 size = ImGui::CalcTextSize(label.data(), label.data() + label.size());
    // Centres the label on whole pixels but never starts it left of the padding: in a 100 wide
    // button, 60 wide text starts 20 in, while 140 wide text would start at -20 and is held at the
    // padding, losing its end to the clip.
    const ImVec2 at{std::max(min.x + ImGui::GetStyle().FramePadding.x,
                             std::floor(min.x + (max.x - min.x - size.x) / 2)),
                    std::floor(min.y + (max.y - min.y - size.y) / 2)};
    list->PushClipRect(min, max, true);
    list->AddText(at, packed(high ? theme::contrasting(theme::primary) : theme::foreground),
                  label.data(), label.data() + label.size());
    list->PopClipRect();
    return clicked;
}

} // namespace toolkit::detail
