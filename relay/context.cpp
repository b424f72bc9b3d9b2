#include "relay/context.hpp"

#include "websocket/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace relay {

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionLimiter> owner, std::string address)
    : owner_(std::move(owner)), address_(std::move(address)) {}

ConnectionSlot::~ConnectionSlot() {
    release();
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        address_ = std::move(other.address_);
    }
    return *this;
}

void ConnectionSlot::release() {
    if (owner_)
        owner_->release(address_);
    owner_.reset();
}

bool ConnectionLimiter::acquire(const std::string& address, ConnectionSlot& slot) {
    {
        std::lock_guard lock(mutex_);
        auto& count = byAddress_[address];
        if (open_ >= total_ || count >= perAddress_) {
            if (count == 0)
                byAddress_.erase(address);
            return false;
        }
        ++count;
        ++open_;
    }
    slot = ConnectionSlot(shared_from_this(), address);
    return true;
}

void ConnectionLimiter::release(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = byAddress_.find(address);
    if (it != byAddress_.end() && --it->second == 0)
        byAddress_.erase(it);
    --open_;
}

std::size_t ConnectionLimiter::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void SessionRegistry::add(std::weak_ptr<Stoppable> session) {
    std::lock_guard lock(mutex_);
    // Prune as we go so the list tracks the live sessions, not every one ever.
    if (sessions_.size() > 64 && sessions_.front().expired())
        sessions_.pop_front();
    sessions_.push_back(std::move(session));
}

void SessionRegistry::stopAll() {
    std::list<std::weak_ptr<Stoppable>> all;
    {
        std::lock_guard lock(mutex_);
        all = sessions_;
    }
    for (auto& w : all) {
        if (auto s = w.lock())
            s->stop();
    }
}

std::size_t SessionRegistry::live() {
    std::lock_guard lock(mutex_);
    sessions_.remove_if([](const auto& w) { return w.expired(); });
    return sessions_.size();
}

bool isOrdinaryEnd(const std::error_code& ec) {
    namespace error = boost::asio::error;
    auto is = [&ec](const boost::system::error_code& b) { return ec == std::error_code(b); };
    return is(error::operation_aborted) || is(error::eof) || is(error::connection_reset) ||
           is(error::broken_pipe) || is(error::bad_descriptor) ||
           is(boost::asio::ssl::error::stream_truncated) || ec == websocket::Error::closed ||
           ec == websocket::Error::connection_closed;
}

} // namespace relay
