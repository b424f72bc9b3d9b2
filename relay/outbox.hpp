// What a change to the channels sends and fails, collected under the channels'
// lock and carried out after it is released: declared before the lock, an Outbox
// is destroyed after it, so no member or transfer is called into under the lock.
#pragma once

#include "relay/channels.hpp"
#include "relay/transfer.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay {

class Outbox {
public:
    Outbox() = default;
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    ~Outbox() {
        for (auto& [to, message] : messages_) {
            if (auto m = to.lock())
                m->deliver(std::move(message));
        }
        for (auto& [t, reason, why] : failures_)
            t->fail(reason, why);
        for (auto& to : refusals_) {
            if (auto m = to.lock())
                m->refusedLater();
        }
        for (auto& f : afterwards_)
            f();
    }
    void send(const std::weak_ptr<Member>& to, std::string_view message) {
        messages_.emplace_back(to, std::string(message));
    }
    void fail(std::shared_ptr<Transfer> t, TransferFailure reason, std::string why) {
        if (t)
            failures_.push_back({std::move(t), reason, std::move(why)});
    }
    // A message of the member's refused where the member is not served.
    void refused(const std::weak_ptr<Member>& m) { refusals_.push_back(m); }
    // Anything else that calls out of the hub, e.g. waking a waiting download.
    void then(std::function<void()> f) { afterwards_.push_back(std::move(f)); }

private:
    std::vector<std::pair<std::weak_ptr<Member>, std::string>> messages_;
    struct Failure {
        std::shared_ptr<Transfer> transfer;
        TransferFailure reason;
        std::string why;
    };
    std::vector<Failure> failures_;
    std::vector<std::weak_ptr<Member>> refusals_;
    std::vector<std::function<void()>> afterwards_;
};

} // namespace relay
