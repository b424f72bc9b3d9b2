/*
 * Converts milliseconds to seconds; dividing by 1000.0 keeps 500 from becoming 0.
 */
#include "platform/double_click.hpp"

#include <windows.h>

namespace platform {

double doubleClickSeconds() {
    return GetDoubleClickTime() / 1000.0;
}

} // namespace platform
