// The tap and change handlers of the main window's four controls, and the
// state machine of primaryState and joinState that they drive. Each handler
// reads its state cell once and acts on that value.
#pragma once

#include "app/client.hpp"
#include "channel_state.hpp"

#include <string>

namespace gui {

void onIdTypeButtonTapped();
void onIdTypeChanged(const std::string& value, std::atomic<bool>& useShortIds);
void onPrimaryTapped(ChannelState& state, app::Client& client, toolkit::Window& mainWindow);
void onJoinTapped(ChannelState& state, app::Client& client, MainWidgets& widgets);

} // namespace gui
