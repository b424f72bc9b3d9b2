/*
 * Converts through localtime_s, whose Microsoft form takes the result first, the reverse of C11's
 * order.
 */
#include "platform/local_time.hpp"

namespace platform {

std::tm localTime(std::time_t moment) {
    std::tm local{};
    localtime_s(&local, &moment);
    return local;
}

} // namespace platform
