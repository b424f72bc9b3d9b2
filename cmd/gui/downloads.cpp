#include "downloads.hpp"

#include "platform/files.hpp"

namespace gui {

Downloads::~Downloads() {
    cancel();
    wait();
    if (thread_.joinable())
        thread_.join();
}

bool Downloads::busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
}

bool Downloads::start(Job job, std::filesystem::path partialFile) {
    std::unique_lock lock(mutex_);
    if (busy_)
        return false;
    busy_ = true;
    wakeUp_ = false;
    partialFile_ = std::move(partialFile);
    // The last job has ended (busy_ was false), so this join returns at once.
    if (thread_.joinable())
        thread_.join();
    thread_ = std::thread([this, job = std::move(job)]() mutable {
        job(cancel_);
        job = nullptr; // what the job holds (its partial file) goes before it counts as done
        finished();
    });
    return true;
}

void Downloads::finished() {
    std::lock_guard lock(mutex_);
    busy_ = false;
    partialFile_.clear();
    idle_.notify_all();
}

void Downloads::wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
}

void Downloads::cancel() {
    std::lock_guard lock(mutex_);
    cancel_ = true;
    woken_.notify_all();
}

bool Downloads::pause(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    // A wake() since the last pause counts: the change may have come just before.
    woken_.wait_for(lock, pause, [this] { return cancel_ || wakeUp_; });
    wakeUp_ = false;
    return !cancel_;
}

void Downloads::wake() {
    std::lock_guard lock(mutex_);
    wakeUp_ = true;
    woken_.notify_all();
}

void Downloads::stopForExit(std::chrono::milliseconds limit) {
    cancel();
    std::unique_lock lock(mutex_);
    if (idle_.wait_for(lock, limit, [this] { return !busy_; }))
        return;
    if (!partialFile_.empty())
        (void)platform::removeFile(partialFile_); // nothing more to do on the way out
}

} // namespace gui
