// The lock of a hub's state, which also knows whether this thread holds one.
// Nothing may call into a member (deliver, refusedLater) while it is held: a
// member's delivery may run at once on its own strand and ask the hub again
// (busy()), which would wait for this lock for ever. Changes collect what they
// send in an Outbox declared before the lock, so it goes out after the unlock.
#pragma once

#include <mutex>

namespace relay {

class HubLock {
public:
    explicit HubLock(std::mutex& mutex) : lock_(mutex) { ++depth(); }
    ~HubLock() { --depth(); }
    HubLock(const HubLock&) = delete;
    HubLock& operator=(const HubLock&) = delete;

    // Whether this thread holds a hub's lock now; members assert it does not.
    static bool held() { return depth() > 0; }

private:
    static int& depth() {
        thread_local int d = 0;
        return d;
    }
    std::lock_guard<std::mutex> lock_;
};

} // namespace relay
