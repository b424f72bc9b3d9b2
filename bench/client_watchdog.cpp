/*
 * When its time limit passes, raises a flag and closes each registered client, under the mutex
 * that watch() also takes to add one.
 */
#include "client_watchdog.hpp"

namespace benchsupport {

ClientWatchdog::ClientWatchdog(std::chrono::seconds limit)
    : timer_(limit, [this] {
          // Raised before the closing starts, so a reader woken by Close() already finds fired()
          // true.
          fired_ = true;
          std::lock_guard guard(mutex_);
          for (const auto& c : clients_)
              c->Close();
      }) {}

ClientWatchdog::~ClientWatchdog() = default; // the timer is stopped, its thread joined

void ClientWatchdog::watch(std::shared_ptr<app::Client> client) {
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(client));
}

} // namespace benchsupport
