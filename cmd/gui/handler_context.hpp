// What every handler of the window works on: the relay connection, the cells the
// handlers share and the widgets they change. main makes one before the window
// and hands copies to the window's controls and to receiveLoop; the three it
// refers to live until the process ends.
#pragma once

#include "app/client.hpp"
#include "channel_state.hpp"

namespace gui {

struct HandlerContext {
    app::Client& client;
    ChannelState& state;
    MainWidgets& widgets;
};

} // namespace gui
