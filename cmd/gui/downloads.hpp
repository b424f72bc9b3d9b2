// The one download that may run beside the event thread. A download can take
// minutes; run on the event thread it would leave every button dead meanwhile.
// The job gets a flag that asks it to stop (the window is closing), and may name
// the partial file it writes so that it can be removed even when the job does
// not stop in time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace gui {

class Downloads {
public:
    using Job = std::function<void(const std::atomic<bool>& cancel)>;

    Downloads() = default;
    ~Downloads(); // cancels a running job and waits for it
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    bool busy() const;

    // Runs `job` on a thread of its own; false (and nothing runs) when one is busy.
    // `partialFile`: the file the job writes until it completes.
    bool start(Job job, std::filesystem::path partialFile = {});

    // Waits until no job runs.
    void wait();

    // Asks the running job to stop and waits up to `limit`. When it has not ended
    // by then, its partial file is removed all the same. For the way out.
    void stopForExit(std::chrono::milliseconds limit);

    // Waits `pause` before a cut download asks again: false at once when the window
    // closes meanwhile, and true early when wake() said (since the last pause) that
    // the channel changed, so the job looks again at once whether it may go on.
    bool pause(std::chrono::milliseconds pause);
    // The channel, or its offer, changed: a pausing job looks at once.
    void wake();

    // No byte for this long fails a download.
    std::chrono::seconds stallLimit{60};
    // How long a cut download waits before each try in a row that gets nowhere.
    std::array<std::chrono::milliseconds, 5> backoff{
        std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
        std::chrono::seconds(8), std::chrono::seconds(8)};

private:
    void finished();
    void cancel();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool busy_ = false;
    std::atomic<bool> cancel_{false};
    std::condition_variable woken_; // cancel_ set, or wake()
    bool wakeUp_ = false;
    std::filesystem::path partialFile_;
    std::thread thread_;
};

} // namespace gui
