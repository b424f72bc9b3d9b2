// SHA-256 over bytes fed in pieces, for the digest two users compare after a
// transfer: the sender's over what it uploaded, the receiver's over what it saved.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace app {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    // A copy goes on from the same bytes: a checkpoint to continue from later.
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);

    void update(std::string_view bytes);

    // The digest in lower-case hex (64 characters); the object starts over afterwards.
    std::string finishHex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A Sha256 on a thread of its own: update() hands a copy of the bytes over and
// returns, so the digest of a transfer is computed beside its I/O rather than
// between its reads and writes. At most a few MiB wait at any time; beyond that
// update() waits for the digest to catch up.
class Sha256Thread {
public:
    // Goes on from `start`, the digest of bytes that came before.
    explicit Sha256Thread(Sha256 start = {});
    ~Sha256Thread();
    Sha256Thread(const Sha256Thread&) = delete;
    Sha256Thread& operator=(const Sha256Thread&) = delete;

    void update(std::string_view bytes);
    // `take` gets the digest's state after exactly the bytes handed over so far, on
    // the worker thread once it has hashed them, before any bytes handed over later.
    void checkpoint(std::function<void(const Sha256&)> take);

    // Waits for every byte handed over; once only.
    std::string finishHex();

private:
    void run();
    void handOver();

    std::string filling_; // the piece update() appends to, on the caller's thread
    std::mutex mutex_;
    std::condition_variable changed_;
    struct Piece {
        std::string bytes;
        std::function<void(const Sha256&)> then; // a checkpoint, after the bytes
    };
    std::deque<Piece> queue_;
    std::vector<std::string> spare_; // emptied pieces, their memory kept for reuse
    std::size_t queuedBytes_ = 0;
    bool finishing_ = false;
    Sha256 digest_;
    std::thread worker_;
};

// "3f2a9c1d…b07e9c1d": the first and last eight hex digits, for a window too
// narrow for all 64; the console carries the full value.
std::string shortDigest(std::string_view hex);

} // namespace app
