// The relay's threads, each running an io_context of its own. A new connection
// goes to the next one in turn and stays there; a download moves to the thread of
// the upload it streams (see HttpSession), so the blocks of a transfer pass from
// one session to the other without waking a second thread for each.
// Each context's reactor (epoll, its interrupter and its timer descriptor) is made when
// the pool is, so a relay short of descriptors fails at start, never later inside a
// connection's handler.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace relay {

// The threads a relay runs by default: one per core, as far as its descriptor limit
// allows. Each thread's reactor holds three descriptors for good; they may take at most
// a sixteenth of the limit, so that a small limit still leaves room for connections.
unsigned defaultThreads(unsigned cores, std::uint64_t descriptorLimit);

class IoPool {
public:
    // Throws boost::system::system_error when a context cannot be made.
    explicit IoPool(unsigned threads);
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // The context of the listener, the timers and the signals.
    boost::asio::io_context& first() { return *contexts_.front(); }
    // The context for a new connection.
    boost::asio::io_context& next();
    std::size_t size() const { return contexts_.size(); }

    // Runs every context, one on the calling thread, until stop().
    void run();
    // Ends run(); any thread.
    void stop();
    // After run() has returned, on the calling thread: runs what is ready, and what
    // that posts, until nothing is. Work posted while stopping (a Redis client's
    // own stop, which breaks the links between it and its connections) then runs
    // and lets go of what it holds.
    void finish();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_; // a context with nothing to do yet still runs
    std::atomic<std::size_t> next_{0};
};

} // namespace relay
