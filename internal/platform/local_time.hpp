// The local calendar time of a moment, thread-safe (std::localtime shares one buffer).
#pragma once

#include <ctime>

namespace platform {

std::tm localTime(std::time_t moment);

} // namespace platform
