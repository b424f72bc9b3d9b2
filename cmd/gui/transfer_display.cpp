/*
 * Turns transfer figures into text for the window's progress bar and the console. While a transfer
 * runs, showProgress passes progressText's line to the bar; at the end, showFinished writes to
 * both places.
 */
#include "transfer_display.hpp"

#include "app/console.hpp"
#include "app/sha256.hpp"
#include "units/human_size.hpp"

#include <cstdio>

namespace gui {

std::string progressText(std::string_view verb, const app::ProgressReport& report) {
    std::string text(verb);
    text += ' ';
    text += units::humanSize(report.done);
    if (report.total > 0) {
        // Whole-number division rounds down, so 199 of 200 shows 99 %; a count past the total
        // stays at 100.
        const auto percent = std::min<std::uint64_t>(100, report.done * 100 / report.total);
        text += " of " + units::humanSize(report.total) + " (" + std::to_string(percent) + " %)";
    }
    text += ", " + units::humanRate(report.bytesPerSecond);
    return text;
}

void showProgress(toolkit::ProgressBar& bar, std::string_view verb,
                  const app::ProgressReport& report) {
    std::optional<float> fraction;
    // Left empty without a total, which also avoids dividing by zero.
    if (report.total > 0)
        fraction = static_cast<float>(static_cast<double>(report.done) /
                                      static_cast<double>(report.total));
    bar.show(progressText(verb, report), fraction);
}

void showFinished(toolkit::ProgressBar& bar, std::string_view verb, const std::string& sha256,
                  std::uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    char timing[64];
    std::snprintf(timing, sizeof timing, "%.3f s", seconds);
    // An elapsed time of zero gives a rate of 0 instead of a division by zero.
    app::consoleLine(std::string(verb) + " " + std::to_string(bytes) + " bytes in " + timing +
                     " (" + units::humanRate(seconds > 0 ? bytes / seconds : 0) + ")");
    app::consoleLine("SHA-256 " + sha256);
    bar.show("SHA-256 " + app::shortDigest(sha256), std::nullopt);
}

} // namespace gui
