// The tap and change handlers of the main window's four controls, and the
// state machine of primaryState and joinState that they drive. Each handler
// reads its state cell once and acts on that value.
#pragma once

#include "handler_context.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace gui {

void onIdTypeButtonTapped();
void onIdTypeChanged(const std::string& value, std::atomic<bool>& useShortIds);
void onPrimaryTapped(const HandlerContext& context);
void onJoinTapped(const HandlerContext& context);

// Files dropped onto the window: where "Open File" would open the dialog, one dropped
// file is offered as if chosen there, and a folder or several items as one archive;
// elsewhere a drop does nothing.
void onFilesDropped(const std::vector<std::filesystem::path>& paths, const HandlerContext& context);

} // namespace gui
