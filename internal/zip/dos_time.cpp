/*
 * Converts a file-clock moment to local calendar time and packs it into two bit fields.
 */
#include "zip/dos_time.hpp"

#include "platform/local_time.hpp"

#include <chrono>

namespace zip {

DosTime dosTime(std::filesystem::file_time_type moment) {
    const auto system = std::chrono::file_clock::to_sys(moment);
    const std::tm local = platform::localTime(std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(system)));
    const int year = local.tm_year + 1900;
    if (year < 1980) {
        return {0, (1 << 5) | 1}; // 1980-01-01 00:00:00
    }
    if (year > 2107) {
        // The year field counts from 1980, so 127 is 2107; 29 stands for second 58.
        return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
    }
    DosTime dos;
    // 15:42:31 gives 30720 + 1344 + 15 = 32079: the odd second is lost.
    dos.time = std::uint16_t(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    dos.date = std::uint16_t((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    return dos;
}

} // namespace zip
