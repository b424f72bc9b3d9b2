/*
 * Counts open connections in total and per address key, and keeps weak references to sessions so
 * that shutdown can stop them. A ConnectionSlot stands for one counted entry: acquire fills it,
 * its holder may mark it busy or turn it into a download, and destroying it gives the count back.
 * The limiter's mutex guards the groups and counts. Evicted or stopped sessions are called only
 * after the lock is dropped, since they may call back in.
 */
#include "relay/context.hpp"

#include "websocket/error.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <vector>

namespace relay {

struct ConnectionSlot::Entry {
    enum class Kind { normal, provisional, download };
    explicit Entry(std::string k, Kind how) : key(std::move(k)), kind(how) {}
    const std::string key;
    std::atomic<bool> busy{false};
    // The rest is guarded by the limiter's mutex.
    Kind kind;
    // True while the entry is part of open_. Eviction clears it early, so the release that comes
    // later from the slot changes nothing.
    bool counted = true;
    std::weak_ptr<Stoppable> session;
    // Position in the group's list, for removal without a search. It is valid only until the entry
    // leaves the list by eviction, release or becoming a download.
    std::list<std::shared_ptr<Entry>>::iterator at;
};

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionLimiter> owner,
                               std::shared_ptr<Entry> entry)
    : owner_(std::move(owner)), entry_(std::move(entry)) {}

ConnectionSlot::~ConnectionSlot() {
    release();
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        // The old count is given back first; overwriting the pointers alone would leave it counted
        // for good.
        release();
        owner_ = std::move(other.owner_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void ConnectionSlot::release() {
    if (owner_ && entry_)
        owner_->release(*entry_);
    owner_.reset();
    entry_.reset();
}

void ConnectionSlot::bind(std::weak_ptr<Stoppable> session) {
    if (owner_)
        owner_->bind(*entry_, std::move(session));
}

void ConnectionSlot::setBusy(bool busy) {
    if (entry_)
        entry_->busy = busy;
}

bool ConnectionSlot::provisional() const {
    return owner_ && owner_->provisional(*entry_);
}

void ConnectionSlot::becomeDownload() {
    if (owner_)
        owner_->becomeDownload(*entry_);
}

// With perAddress_ at 2 and room in total, a key's first two connections are normal, the third and
// fourth provisional and the fifth is refused, as long as all stay open and none becomes a
// download. The slot is written only on admission.
ConnectionLimiter::Admission ConnectionLimiter::acquire(const std::string& key,
                                                        ConnectionSlot& slot) {
    using Kind = Entry::Kind;
    std::weak_ptr<Stoppable> victimSession;
    std::shared_ptr<Entry> entry;
    Admission admission = Admission::admitted;
    {
        std::lock_guard lock(mutex_);
        auto& group = groups_[key];
        Kind kind = Kind::normal;
        if (group.normal >= perAddress_)
            kind = Kind::provisional;
        if (kind == Kind::provisional && group.provisional >= perAddress_) {
            // The lookup above may have just created this group, and a refused key must not leave
            // an empty one behind.
            if (group.entries.empty())
                groups_.erase(key);
            return Admission::refused;
        }
        if (open_ >= total_) {
            // The reference `group` survives this call: a victim's key holds at least two entries
            // and is never the newcomer's own, so no group is erased.
            auto victim = takeVictim(group.weight());
            if (!victim) {
                if (group.entries.empty())
                    groups_.erase(key);
                return Admission::refused;
            }
            victimSession = victim->session;
            // This answer also covers a provisional newcomer; the slot's provisional() still
            // tells.
            admission = Admission::evicted;
        } else if (kind == Kind::provisional) {
            admission = Admission::provisional;
        }
        entry = std::make_shared<Entry>(key, kind);
        entry->at = group.entries.insert(group.entries.end(), entry);
        ++(kind == Kind::normal ? group.normal : group.provisional);
        ++open_;
    }
    // Assigning releases whatever the slot held before, which locks the mutex, so it has to follow
    // the scope above.
    slot = ConnectionSlot(shared_from_this(), std::move(entry));
    // Outside the mutex: the evicted session may end, and release, right here.
    if (auto s = victimSession.lock())
        s->evict();
    return admission;
}

std::shared_ptr<ConnectionSlot::Entry> ConnectionLimiter::takeVictim(std::size_t newcomerWeight) {
    // Only from a key that would still hold more than the newcomer's afterwards,
    // so the heavy keys cannot evict each other in turn.
    std::vector<Group*> heavy;
    for (auto& [key, group] : groups_) {
        // A newcomer whose key holds 3 needs a key with at least 5: they end at 4 and 4, whereas 4
        // and 3 would merely swap.
        if (group.weight() > newcomerWeight + 1)
            heavy.push_back(&group);
    }
    std::sort(heavy.begin(), heavy.end(),
              [](const Group* a, const Group* b) { return a->weight() > b->weight(); });
    for (Group* group : heavy) {
        for (auto& e : group->entries) {
            if (!e->busy) {
                // A copy of the pointer, because `e` refers into the list node that uncount
                // erases.
                auto victim = e;
                uncount(*victim);
                return victim;
            }
        }
    }
    return nullptr;
}

void ConnectionLimiter::uncount(Entry& e) {
    if (!e.counted)
        return;
    e.counted = false;
    --open_;
    // becomeDownload already took it out of its group, so only the total had to drop.
    if (e.kind == Entry::Kind::download)
        return;
    auto it = groups_.find(e.key);
    if (it == groups_.end())
        return;
    auto& group = it->second;
    --(e.kind == Entry::Kind::normal ? group.normal : group.provisional);
    group.entries.erase(e.at);
    if (group.entries.empty())
        groups_.erase(it);
}

void ConnectionLimiter::release(Entry& e) {
    std::lock_guard lock(mutex_);
    uncount(e);
}

void ConnectionLimiter::becomeDownload(Entry& e) {
    std::lock_guard lock(mutex_);
    // open_ stays as it is below: a download still takes one of the total_ places.
    if (!e.counted || e.kind == Entry::Kind::download)
        return;
    e.busy = true;
    auto it = groups_.find(e.key);
    if (it != groups_.end()) {
        auto& group = it->second;
        --(e.kind == Entry::Kind::normal ? group.normal : group.provisional);
        group.entries.erase(e.at);
        if (group.entries.empty())
            groups_.erase(it);
    }
    e.kind = Entry::Kind::download;
}

void ConnectionLimiter::bind(Entry& e, std::weak_ptr<Stoppable> session) {
    std::lock_guard lock(mutex_);
    e.session = std::move(session);
}

bool ConnectionLimiter::provisional(const Entry& e) const {
    std::lock_guard lock(mutex_);
    return e.kind == Entry::Kind::provisional;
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
        // Stopping from a copy keeps the mutex free for add and live meanwhile.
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
