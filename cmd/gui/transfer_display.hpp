// What the window and the console show of a transfer: its progress while it runs,
// under the entries, and afterwards the SHA-256 of the bytes moved, in short form
// in the window and whole on the console, so two users can compare them.
#pragma once

#include "app/progress_meter.hpp"
#include "toolkit/progress_bar.hpp"

#include <string>
#include <string_view>

namespace gui {

// "Receiving 12.3 MiB of 200.0 MiB (6 %), 85.3 MiB/s"; without a total, no share.
std::string progressText(std::string_view verb, const app::ProgressReport& report);

void showProgress(toolkit::ProgressBar& bar, std::string_view verb,
                  const app::ProgressReport& report);

// The bar shows "SHA-256 3f2a9c1d…b07e9c1d"; the console gets the whole digest and
// the rate the transfer achieved: "Received 209715200 bytes in 2.104 s (95.1 MiB/s)"
// and "SHA-256 <64 hex digits>".
void showFinished(toolkit::ProgressBar& bar, std::string_view verb, const std::string& sha256,
                  std::uint64_t bytes, std::chrono::steady_clock::duration elapsed);

} // namespace gui
