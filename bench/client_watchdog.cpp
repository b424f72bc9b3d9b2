#include "client_watchdog.hpp"

#include <condition_variable>

namespace benchsupport {

ClientWatchdog::ClientWatchdog(std::chrono::seconds limit)
    : thread_([this, limit](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any wake;
          std::unique_lock lock(m);
          wake.wait_for(lock, stop, limit, [] { return false; });
          if (stop.stop_requested())
              return;
          fired_ = true;
          std::lock_guard guard(mutex_);
          for (const auto& c : clients_)
              c->Close();
      }) {}

ClientWatchdog::~ClientWatchdog() = default; // the thread is asked to stop and joined

void ClientWatchdog::watch(std::shared_ptr<app::Client> client) {
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(client));
}

} // namespace benchsupport
