/*
 * Returns a fixed half second and asks the system nothing.
 */
#include "platform/double_click.hpp"

namespace platform {

double doubleClickSeconds() {
    return 0.5;
}

} // namespace platform
