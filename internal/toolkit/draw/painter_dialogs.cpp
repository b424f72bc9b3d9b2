#include "platform/utf8_path.hpp"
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
#include <iterator>
#include <string_view>

namespace toolkit::detail {

using namespace draw;

// Dialogs: nested ImGui modal popups, so each one is modal over those beneath it.

std::vector<std::shared_ptr<Dialog>> Painter::drawnDialogs(const Window& window) {
    std::vector<std::shared_ptr<Dialog>> drawn;
    std::copy_if(window.dialogs_.begin(), window.dialogs_.end(), std::back_inserter(drawn),
                 [](const std::shared_ptr<Dialog>& dialog) { return !dialog->systemPresented_; });
    return drawn;
}

bool Painter::popupsOutdated(Window& window) {
    std::lock_guard lock(window.core_->mutex());
    const auto dialogs = drawnDialogs(window);
    if (dialogs.size() < drawnDialogs_.size()) {
        return true;
    }
    for (std::size_t i = 0; i < drawnDialogs_.size(); ++i) {
        if (drawnDialogs_[i].first != dialogs[i].get()) {
            return true;
        }
    }
    return false;
}

void Painter::closeStalePopups(const std::vector<std::shared_ptr<Dialog>>& dialogs) {
    // A dialog closed since the last frame still has its modal popup open in ImGui, which
    // would swallow a click on the content in this frame. Close it before the content.
    ImGuiContext& context = *ImGui::GetCurrentContext();
    for (int level = 0; level < context.OpenPopupStack.Size; ++level) {
        const ImGuiID id = context.OpenPopupStack[level].PopupId;
        if (!dialogPopupIds_.contains(id)) {
            break; // not ours (an open drop-down)
        }
        const auto index = static_cast<std::size_t>(level);
        const bool current = index < drawnDialogs_.size() && index < dialogs.size() &&
                             drawnDialogs_[index].first == dialogs[index].get() &&
                             drawnDialogs_[index].second == id;
        if (!current) {
            ImGui::ClosePopupToLevel(level, true);
            break;
        }
    }
}

void Painter::drawDialogs(const std::vector<std::shared_ptr<Dialog>>& dialogs, std::size_t index,
                          float viewportWidth, float viewportHeight) {
    ImGuiContext& context = *ImGui::GetCurrentContext();
    if (index == dialogs.size()) {
        drawnDialogs_.resize(index);
        // A dialog that closed leaves its popup open in ImGui; close it, but leave other
        // popups (an open drop-down) alone.
        const int level = context.BeginPopupStack.Size;
        if (context.OpenPopupStack.Size > level &&
            dialogPopupIds_.contains(context.OpenPopupStack[level].PopupId)) {
            ImGui::ClosePopupToLevel(level, true);
        }
        return;
    }
    Dialog& dialog = *dialogs[index];
    const std::string id = dialogPopupId(dialog);
    const ImGuiID popupId = ImGui::GetID(id.c_str());
    dialogPopupIds_.insert(popupId);
    drawnDialogs_.resize(index + 1);
    drawnDialogs_[index] = {&dialog, popupId};
    if (!ImGui::IsPopupOpen(id.c_str())) {
        ImGui::OpenPopup(id.c_str());
    }
    viewportWidth_ = viewportWidth;
    ImGui::SetNextWindowPos({viewportWidth / 2, viewportHeight / 2}, ImGuiCond_Always,
                            {0.5f, 0.5f});
    ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse;
    if (dialog.kind() == DialogKind::FileOpen || dialog.kind() == DialogKind::FileSave) {
        ImGui::SetNextWindowSize({std::min(600 * scale_, viewportWidth - 24 * scale_),
                                  std::min(420 * scale_, viewportHeight - 24 * scale_)});
    } else {
        flags |= ImGuiWindowFlags_AlwaysAutoResize;
    }
    if (ImGui::BeginPopupModal(id.c_str(), nullptr, flags)) {
        // A popup's first frame only measures it; nothing can be clicked there yet.
        recordParts_ = !ImGui::GetCurrentWindow()->Hidden;
        if (recordParts_) {
            dialog.parts_.clear();
        }
        topDialog_ = index + 1 == dialogs.size();
        dialog.accept(*this);
        ++dialog.focusFrames_;
        drawDialogs(dialogs, index + 1, viewportWidth, viewportHeight);
        ImGui::EndPopup();
    }
}

void Painter::drawButtonRow(Dialog& dialog, std::size_t highIndex) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const auto& labels = dialog.buttons();
    std::vector<float> widths;
    float total = 0;
    for (const auto& label : labels) {
        widths.push_back(std::max(theme::dialogButtonMinWidth * scale_,
                                  ImGui::CalcTextSize(label.c_str()).x + 2 * style.FramePadding.x));
        total += widths.back();
    }
    total += style.ItemSpacing.x * static_cast<float>(labels.size() - 1);
    ImGui::Dummy({0, style.ItemSpacing.y});
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    float x = std::max(start.x, right - total);
    auto self = dialog.shared_from_this();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (drawButton(labels[i], x, start.y, widths[i], ImGui::GetFrameHeight(), i == highIndex)) {
            actions_.push_back([self, label = labels[i]] { self->press(label); });
        }
        recordPart(dialog, labels[i]);
        ImGui::PopID();
        x += widths[i] + style.ItemSpacing.x;
    }
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy({total, ImGui::GetFrameHeight()});
}

void Painter::drawMessage(const std::string& message) {
    ImGui::Dummy({theme::dialogMinWidth * scale_, 0});
    const float wrap = std::min(520 * scale_, viewportWidth_ * 0.8f);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    for (auto row : lines(message)) {
        // One call per line: a leading blank after a line feed is kept.
        ImGui::TextUnformatted(row.data(), row.data() + row.size());
    }
    ImGui::PopTextWrapPos();
}

void Painter::visit(MessageDialog& dialog) {
    drawMessage(dialog.message());
    drawButtonRow(dialog, 0);
    if (topDialog_ && dialog.focusFrames_ > 0 && enterPressed()) {
        actions_.push_back([self = dialog.shared_from_this()] { self->press("OK"); });
    }
}

void Painter::visit(ConfirmDialog& dialog) {
    drawMessage(dialog.message());
    drawButtonRow(dialog, 1);
    if (topDialog_ && keyPressed(ImGuiKey_Escape)) {
        actions_.push_back([self = dialog.shared_from_this(), label = dialog.dismissLabel()] {
            self->press(label);
        });
    }
}

void Painter::visit(FormDialog& dialog) {
    const ImGuiStyle& style = ImGui::GetStyle();
    float labelWidth = 0;
    bool multiLine = false;
    for (const auto& item : dialog.items()) {
        labelWidth = std::max(labelWidth, ImGui::CalcTextSize(item.label.c_str()).x);
        if (auto* entry = dynamic_cast<Entry*>(item.widget.get())) {
            multiLine = multiLine || entry->kind_ == EntryKind::MultiLine;
        }
    }
    const float fieldWidth = 240 * scale_;
    const float gap = 2 * style.ItemSpacing.x;
    bool first = true;
    for (const auto& item : dialog.items()) {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const float height = heightOf(*item.widget, fieldWidth);
        ImGui::GetWindowDrawList()->AddText(
            {at.x,
             at.y + std::floor((std::min(height, ImGui::GetFrameHeight()) - ImGui::GetFontSize()) /
                               2)},
            packed(theme::foreground), item.label.c_str());
        // Until it has it, the first field asks for the caret, so the user can type at once.
        focusNextEntry_ = first && !dialog.inputFocused_ && dialog.focusFrames_ < 3 &&
                          dynamic_cast<Entry*>(item.widget.get());
        focusTaken_ = false;
        place(*item.widget, at.x + labelWidth + gap, at.y, fieldWidth, height);
        dialog.inputFocused_ = dialog.inputFocused_ || focusTaken_;
        focusNextEntry_ = false;
        ImGui::SetCursorScreenPos(at);
        ImGui::Dummy({labelWidth + gap + fieldWidth, height});
        first = false;
    }
    drawButtonRow(dialog, 1);
    if (!topDialog_) {
        return;
    }
    auto self = dialog.shared_from_this();
    if (!multiLine && dialog.focusFrames_ > 0 && enterPressed()) {
        actions_.push_back([self, label = dialog.confirmLabel()] { self->press(label); });
    } else if (keyPressed(ImGuiKey_Escape)) {
        actions_.push_back([self, label = dialog.dismissLabel()] { self->press(label); });
    }
}

void Painter::visit(FileDialog& dialog) {
    const ImGuiStyle& style = ImGui::GetStyle();
    auto self = std::static_pointer_cast<FileDialog>(dialog.shared_from_this());

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Path");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-FLT_MIN);
    const ImGuiID id = ImGui::GetID("##path");
    bool focus = !dialog.inputFocused_ && dialog.focusFrames_ < 3;
    if (dialog.pathRevision_ != dialog.drawnRevision_) {
        if (ImGui::GetActiveID() == id) {
            ImGui::ClearActiveID();
            focus = true;
        }
        dialog.drawnRevision_ = dialog.pathRevision_;
    }
    if (focus) {
        ImGui::SetKeyboardFocusHere();
    }
    if (ImGui::InputText("##path", &dialog.pathText_, ImGuiInputTextFlags_EnterReturnsTrue)) {
        // Enter ends the edit; the field takes the caret back for the next path.
        dialog.focusFrames_ = -1;
        dialog.inputFocused_ = false;
        actions_.push_back([self] { self->submit(); });
    } else if (focus && ImGui::GetActiveID() == id) {
        // Everything selected: a typed path replaces the folder shown, a typed name is
        // taken from that folder. The field scrolls to the end, where a long path keeps the
        // folder's own name and the proposed file name.
        if (ImGuiInputTextState* state = ImGui::GetInputTextState(id)) {
            state->SelectAll();
            state->CursorFollow = true;
        }
        dialog.inputFocused_ = true;
    }
    recordPart(dialog, "path");

    const float noticeHeight = dialog.notice_.empty() ? 0 : ImGui::GetTextLineHeightWithSpacing();
    // Below the listing: spacing, the notice, the button row's own spacing and the row.
    const float footer = noticeHeight + 3 * style.ItemSpacing.y + ImGui::GetFrameHeight();
    ImGui::BeginChild("##listing", {0, -footer}, true);
    const auto folder = dialog.folder_;
    for (std::size_t i = 0; i < dialog.items_.size(); ++i) {
        const auto& item = dialog.items_[i];
        ImGui::PushID(static_cast<int>(i));
        const bool selected =
            !item.folder &&
            dialog.pathText_ == platform::genericUtf8(folder / platform::pathFromUtf8(item.name));
        if (ImGui::Selectable("##item", selected, ImGuiSelectableFlags_AllowDoubleClick,
                              {0, ImGui::GetTextLineHeight()})) {
            // A double click chooses a file only when its first click picked that file,
            // not when the first click opened a folder and the second lands in it.
            const bool choose = !item.folder && selected && ImGui::IsMouseDoubleClicked(0);
            if (item.folder) {
                // The next click lands in another listing: it must not pair with this one
                // into a double click.
                ImGui::GetIO().MouseClickedTime[0] = -FLT_MAX;
            }
            actions_.push_back([self, name = item.name, choose] {
                if (choose) {
                    self->activateAndSubmit(name);
                } else {
                    self->activate(name);
                }
            });
        }
        const std::string label = item.folder ? item.name + "/" : item.name;
        ImGui::GetWindowDrawList()->AddText(
            ImGui::GetItemRectMin(),
            packed(item.folder ? mix(theme::primary, Colour::white(), 0.45f) : theme::foreground),
            label.c_str());
        recordPart(dialog, item.name);
        ImGui::PopID();
    }
    ImGui::EndChild();
    if (!dialog.notice_.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, vec(theme::notice));
        ImGui::TextUnformatted(dialog.notice_.c_str());
        ImGui::PopStyleColor();
    }
    drawButtonRow(dialog, dialog.buttons().size() - 1); // Open or Save, rightmost
    if (topDialog_ && keyPressed(ImGuiKey_Escape)) {
        actions_.push_back([self] { self->cancel(); });
    }
}

} // namespace toolkit::detail
