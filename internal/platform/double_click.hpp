// The longest pause between the two clicks of a double click, by the system's setting:
// on Windows the user's own (Control Panel, 500 ms unless changed); elsewhere 500 ms,
// the common desktop default, where ImGui's 300 ms would miss a slower hand or a
// click that waits on a busy frame.
#pragma once

namespace platform {

double doubleClickSeconds();

} // namespace platform
