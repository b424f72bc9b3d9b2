#include "downloads.hpp"

#include "platform/files.hpp"

namespace gui {

Downloads::~Downloads() {
    cancel_ = true;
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

void Downloads::stopForExit(std::chrono::milliseconds limit) {
    cancel_ = true;
    std::unique_lock lock(mutex_);
    if (idle_.wait_for(lock, limit, [this] { return !busy_; }))
        return;
    if (!partialFile_.empty())
        (void)platform::removeFile(partialFile_); // nothing more to do on the way out
}

} // namespace gui
