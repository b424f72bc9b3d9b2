/*
 * Draws each widget with ImGui into the rectangle held in the slot members, or, when measuring,
 * leaves its height in measured_ and draws nothing. Grid and VStack get a child's height from
 * heightOf and hand it a rectangle through place, so both modes share one layout computation. User
 * input isn't acted on during the visit: taps and choices are queued in actions_, and an entry's
 * change handler is posted to the core's events. An entry also compares two revision counters to
 * tell text set by code from text typed into the field.
 */
#include "toolkit/button.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/core/core.hpp"
#include "toolkit/draw/draw_helpers.hpp"
#include "toolkit/draw/fonts.hpp"
#include "toolkit/draw/painter.hpp"
#include "toolkit/entry.hpp"
#include "toolkit/file_dialog.hpp"
#include "toolkit/form_dialog.hpp"
#include "toolkit/message_dialogs.hpp"
#include "toolkit/progress_bar.hpp"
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

// Widgets. In measuring mode a visit only sets measured_ for the width slotWidth_.

void Painter::visit(Text& text) {
    // Whole pixels keep rows on the pixel grid, and using the value in both modes makes the
    // measured height match the drawn one: size 14 at scale 1.25 gives 17.5, so 18, and three rows
    // take 54.
    const float pixels = std::round(text.size_ * scale_);
    const auto rows = lines(text.text_);
    if (measuring_) {
        measured_ = pixels * static_cast<float>(rows.size());
        return;
    }
    ImFont* face = font(text.size_, text.bold_);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImU32 colour = packed(text.colour_.value_or(theme::foreground));
    float y = slotY_;
    for (auto row : rows) {
        const float width =
            face->CalcTextSizeA(pixels, FLT_MAX, 0, row.data(), row.data() + row.size()).x;
        // A centred row wider than the slot sticks out equally on both sides: 130 in a slot of 100
        // starts 15 pixels left of it.
        const float x = text.centred_ ? std::floor(slotX_ + (slotWidth_ - width) / 2) : slotX_;
        list->AddText(face, pixels, {x, y}, colour, row.data(), row.data() + row.size());
        y += pixels;
    }
}

void Painter::visit(Button& button) {
    if (measuring_) {
        measured_ = ImGui::GetFrameHeight();
        return;
    }
    // The widget's address seeds the ids, so two buttons with the same label stay distinct to
    // ImGui.
    ImGui::PushID(&button);
    if (drawButton(button.label_, slotX_, slotY_, slotWidth_, slotHeight_,
                   button.importance_ == Importance::High)) {
        // The queued action owns a reference, so the button stays alive until the action is gone,
        // even if it leaves the window first.
        actions_.push_back([target = std::static_pointer_cast<Button>(button.shared_from_this())] {
            target->tap();
        });
    }
    ImGui::PopID();
}

void Painter::visit(Select& select) {
    const float frame = ImGui::GetFrameHeight();
    if (measuring_) {
        measured_ = frame;
        return;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    // Centres the one-line box in a taller slot: a slot of 40 and a frame of 23 give an offset of
    // 8.
    const float y = slotY_ + std::floor((slotHeight_ - frame) / 2);
    ImGui::PushID(&select);
    ImGui::SetCursorScreenPos({slotX_, y});
    ImGui::SetNextItemWidth(slotWidth_);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // A selected index must lie within options_. A null preview leaves the box blank for the
    // placeholder drawn further down.
    const char* preview = select.selected_ ? select.options_[*select.selected_].c_str() : nullptr;
    // Emptied at each drawing, so the option rectangles last only while the list is open.
    select.parts_.clear();
    if (ImGui::BeginCombo("##select", preview)) {
        // ImGui hides a new popup while it works out its size, so rectangles from such a frame are
        // not recorded.
        const bool visible = !ImGui::GetCurrentWindow()->Hidden;
        auto self = std::static_pointer_cast<Select>(select.shared_from_this());
        for (std::size_t i = 0; i < select.options_.size(); ++i) {
            const auto& option = select.options_[i];
            // All rows share the label "##option"; the index tells them apart, even when two
            // options have the same text.
            ImGui::PushID(static_cast<int>(i));
            const bool chosen = select.selected_ == i;
            if (ImGui::Selectable("##option", chosen, 0, {0, ImGui::GetTextLineHeight()})) {
                // The option's text is copied into the action, which therefore doesn't depend on
                // options_ staying unchanged.
                actions_.push_back([self, option] { self->choose(option); });
            }
            const ImVec2 min = ImGui::GetItemRectMin();
            const ImVec2 max = ImGui::GetItemRectMax();
            // Drawn separately from the Selectable, whose label would lose everything from a "##"
            // in the option's text.
            ImGui::GetWindowDrawList()->AddText(min, packed(theme::foreground), option.c_str());
            if (visible) {
                // Stored in unscaled units: 150 pixels at scale 1.5 become 100.
                select.parts_[option] = {min.x / scale_, min.y / scale_, (max.x - min.x) / scale_,
                                         (max.y - min.y) / scale_};
            }
            if (chosen) {
                ImGui::SetItemDefaultFocus();
            }
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    if (!select.selected_ && !select.placeholder_.empty()) {
        const ImVec2 min{slotX_, y};
        // Stops one frame height short of the right edge, where the arrow button sits.
        const ImVec2 max{slotX_ + slotWidth_ - frame, y + frame};
        list->PushClipRect(min, max, true);
        list->AddText({min.x + style.FramePadding.x, min.y + style.FramePadding.y},
                      packed(theme::placeholder), select.placeholder_.c_str());
        list->PopClipRect();
    }
    ImGui::PopID();
}

void Painter::visit(Entry& entry) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const bool multiLine = entry.kind_ == EntryKind::MultiLine;
    if (measuring_) {
        measured_ = multiLine ? static_cast<float>(std::max(entry.minRows_, 3)) *
                                        ImGui::GetTextLineHeight() +
                                    2 * style.FramePadding.y
                              : ImGui::GetFrameHeight();
        return;
    }
    ImGui::PushID(&entry);
    // Must be computed after PushID and from the same label as the field below, or it would not
    // match the field's id.
    const ImGuiID id = ImGui::GetID("##entry");
    bool focus = false;
    if (entry.textRevision_ != entry.drawnRevision_) {
        // ImGui edits its own copy of an active field and would write it back over the
        // new text; restart the edit on the new text instead.
        if (ImGui::GetActiveID() == id) {
            ImGui::ClearActiveID();
            focus = true;
        }
        entry.drawnRevision_ = entry.textRevision_;
    }
    // Remembered because the request is cleared at once, so that one entry alone takes it. A
    // measuring pass returns earlier and leaves the request pending.
    const bool asked = focusNextEntry_;
    if (focusNextEntry_) {
        focus = true;
        focusNextEntry_ = false;
    }
    ImGui::SetCursorScreenPos({slotX_, slotY_});
    ImDrawList* list = ImGui::GetWindowDrawList();
    bool changed = false;
    if (multiLine) {
        const ImVec2 min{slotX_, slotY_};
        const ImVec2 max{slotX_ + slotWidth_, slotY_ + slotHeight_};
        list->AddRectFilled(min, max, packed(theme::inputBackground), style.FrameRounding);
        if (entry.text_.empty() && !entry.placeholder_.empty()) {
            // Drawn beneath the field, whose background is made transparent for it.
            list->PushClipRect(min, max, true);
            list->AddText({min.x + style.FramePadding.x, min.y + style.FramePadding.y},
                          packed(theme::placeholder), entry.placeholder_.c_str());
            list->PopClipRect();
        }
        ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
        if (focus) {
            // Applies to the next item submitted, so nothing may come between this and the field.
            ImGui::SetKeyboardFocusHere();
        }
        changed = ImGui::InputTextMultiline("##entry", &entry.text_, {slotWidth_, slotHeight_});
        ImGui::PopStyleColor(2);
        list->AddRect(min, max,
                      packed(ImGui::GetActiveID() == id ? theme::primary : theme::inputBorder),
                      style.FrameRounding, 0, std::max(1.0f, scale_));
    } else {
        ImGui::SetNextItemWidth(slotWidth_);
        if (focus) {
            ImGui::SetKeyboardFocusHere();
        }
        const ImGuiInputTextFlags flags =
            entry.kind_ == EntryKind::Password ? ImGuiInputTextFlags_Password : 0;
        changed =
            ImGui::InputTextWithHint("##entry", entry.placeholder_.c_str(), &entry.text_, flags);
        if (ImGui::GetActiveID() == id) {
            list->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), packed(theme::primary),
                          style.FrameRounding, 0, std::max(1.0f, scale_));
        }
    }
    // A request alone doesn't count as focus taken; the field must really be active.
    if (asked && ImGui::GetActiveID() == id) {
        focusTaken_ = true;
    }
    if (changed) {
        // Both counters move together, so the user's own typing isn't mistaken for a replacement:
        // 4 and 4 become 5 and 5, and the next frame doesn't restart the edit.
        entry.drawnRevision_ = ++entry.textRevision_;
        if (entry.onChanged_) {
            entry.core_->events().post(
                [handler = entry.onChanged_, text = entry.text_] { handler(text); });
        }
    }
    ImGui::PopID();
}

void Painter::visit(Grid& grid) {
    // Copied before any child is measured or placed, since the children's visits use these same
    // members for their own slots.
    const float x = slotX_;
    const float y = slotY_;
    const float width = slotWidth_;
    const bool measuring = measuring_;
    const float spacing = theme::spacing * scale_;
    // Must be at least 1: the row loop advances by this count and the cell width is divided by it.
    const auto columns = static_cast<std::size_t>(grid.columns_);
    // For example, width 100, three columns and spacing 4 give 92 / 3, so 30; the columns start at
    // 0, 34 and 68, and the last is 32 wide.
    const float cell = std::floor((width - spacing * static_cast<float>(columns - 1)) /
                                  static_cast<float>(columns));
    float top = y;
    for (std::size_t first = 0; first < grid.children_.size(); first += columns) {
        const std::size_t end = std::min(first + columns, grid.children_.size());
        float rowHeight = 0;
        for (std::size_t i = first; i < end; ++i) {
            rowHeight = std::max(rowHeight, heightOf(*grid.children_[i], cell));
        }
        if (!measuring) {
            for (std::size_t i = first; i < end; ++i) {
                // The last column takes the pixel left over by rounding.
                const float left = x + static_cast<float>(i - first) * (cell + spacing);
                // Tests the column, not the child, so the last child of an incomplete row keeps
                // the normal cell width.
                const float cellWidth = i - first + 1 == columns ? x + width - left : cell;
                place(*grid.children_[i], left, top, cellWidth, rowHeight);
            }
        }
        top += rowHeight + (end < grid.children_.size() ? spacing : 0);
    }
    if (measuring) {
        measured_ = top - y;
    }
}

void Painter::visit(VStack& stack) {
    const float x = slotX_;
    const float y = slotY_;
    const float width = slotWidth_;
    const bool measuring = measuring_;
    const float spacing = theme::spacing * scale_;
    float top = y;
    bool first = true;
    for (const auto& child : stack.children_) {
        // Children keep their own heights; slot height beyond their sum stays empty at the bottom.
        // Heights 20, 0 and 30 with spacing 4 measure 54.
        const float height = heightOf(*child, width);
        if (height <= 0) {
            continue; // a hidden row: no room, no spacing
        }
        if (!first) {
            top += spacing;
        }
        first = false;
        if (!measuring) {
            place(*child, x, top, width, height);
        }
        top += height;
    }
    if (measuring) {
        measured_ = top - y;
    }
}

void Painter::visit(ProgressBar& bar) {
    const float textHeight = ImGui::GetTextLineHeight();
    const float barHeight = std::round(theme::progressBarHeight * scale_);
    const float gap = std::round(theme::progressBarGap * scale_);
    if (measuring_) {
        // Tests whether a fraction is set, not its value, so a bar at 0 still gets its room.
        measured_ = !bar.visible_ ? 0 : textHeight + (bar.fraction_ ? gap + barHeight : 0);
        return;
    }
    if (!bar.visible_) {
        return;
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddText({slotX_, slotY_}, packed(theme::foreground), bar.text_.c_str());
    if (!bar.fraction_) {
        return;
    }
    const ImVec2 min{slotX_, slotY_ + textHeight + gap};
    const ImVec2 max{slotX_ + slotWidth_, min.y + barHeight};
    const float rounding = barHeight / 2;
    list->AddRectFilled(min, max, packed(theme::inputBackground), rounding);
    // The fraction should not exceed 1, as the fill isn't clipped to the bar. Under one whole
    // pixel nothing is filled: 0.004 of 200 gives 0.
    const float filled = std::floor(slotWidth_ * *bar.fraction_);
    if (filled > 0) {
        list->AddRectFilled(min, {min.x + filled, max.y}, packed(theme::primary), rounding);
    }
}

} // namespace toolkit::detail
