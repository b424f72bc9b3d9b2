/*
 * Hands messages from one thread to another through a queue under a mutex, with a condition
 * variable that wakes waiters on a new message or on the close.
 */
#include "support/message_inbox.hpp"

namespace testsupport {

void MessageInbox::add(std::string message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
    // Wakes all, because next() and waitClosed() wait on the same variable for different things.
    changed_.notify_all();
}

void MessageInbox::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::optional<std::string> MessageInbox::next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return !messages_.empty() || closed_; });
    // Tests the queue and not closed_, so messages that arrived before the close are still handed
    // out.
    if (messages_.empty())
        return std::nullopt;
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
}

bool MessageInbox::waitClosed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return closed_; });
}

} // namespace testsupport
