// Messages that a reader thread collects from a connection, for a test to take one
// at a time with a time limit; the reader marks the end of the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace testsupport {

class MessageInbox {
public:
    void add(std::string message);
    // The connection has ended: waiting takers return at once.
    void close();
    // The next message, or none when the limit ran out or the connection ended.
    std::optional<std::string> next(std::chrono::milliseconds limit);
    bool waitClosed(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> messages_;
    bool closed_ = false;
};

} // namespace testsupport
