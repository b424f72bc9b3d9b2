/*
 * Spreads connections over single-threaded contexts in turn, the first of them run by the thread
 * that calls run().
 */
#include "relay/io_pool.hpp"

#include <boost/asio/post.hpp>
#include <thread>

namespace relay {

IoPool::IoPool(unsigned threads) {
    for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) {
        // One thread runs each context: Asio may then skip some of its locking.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
}

boost::asio::io_context& IoPool::next() {
    // Relaxed order is enough: only the counter itself is shared.
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoPool::run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i)
        threads.emplace_back([context = contexts_[i].get()] { context->run(); });
    contexts_.front()->run();
    for (auto& t : threads)
        t.join();
}

void IoPool::stop() {
    for (auto& context : contexts_)
        context->stop();
}

void IoPool::finish() {
    for (bool ran = true; ran;) {
        ran = false;
        for (auto& context : contexts_) {
            // A stopped context runs nothing until restarted. Passes repeat until one runs no
            // handler in any context, as one context may post to another already polled.
            context->restart();
            ran = context->poll() > 0 || ran;
        }
    }
}

} // namespace relay
