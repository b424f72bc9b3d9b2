// The tap and change handlers of the main window's four controls, and the
// state machine of primaryState and joinState that they drive. Each handler
// reads its state cell once and acts on that value.
#pragma once

#include "app/client.hpp"
#include "channel_state.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace gui {

void onIdTypeButtonTapped();
void onIdTypeChanged(const std::string& value, std::atomic<bool>& useShortIds);
void onPrimaryTapped(ChannelState& state, app::Client& client, MainWidgets& widgets);
void onJoinTapped(ChannelState& state, app::Client& client, MainWidgets& widgets);

// Files dropped onto the window: where "Open File" would open the dialog, the one
// dropped file is offered as if chosen there; elsewhere a drop does nothing.
void onFilesDropped(const std::vector<std::filesystem::path>& paths, ChannelState& state,
                    app::Client& client, MainWidgets& widgets);

} // namespace gui
