#include "platform/console.hpp"

namespace platform {

void useParentConsole() {}

} // namespace platform
