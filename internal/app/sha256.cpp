/*
 * Computes SHA-256 through OpenSSL, either directly or on a worker thread. The threaded form
 * gathers bytes in filling_ without a lock, handOver() queues them under mutex_, and run() hashes
 * them in order, with checkpoints queued in between; emptied buffers come back through spare_.
 * Once running, the worker alone touches digest_ until finishHex() has joined it. The feeding
 * calls share filling_ unlocked, so they belong to one thread, with finishHex() last.
 */
#include "app/sha256.hpp"

#include <cstdlib>
#include <openssl/evp.h>

namespace app {

struct Sha256::State {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context{EVP_MD_CTX_new()};

    void start() {
        // Only allocation can fail here, and a digest that silently skipped
        // bytes would be worse than none.
        if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
            std::abort();
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->start();
}

Sha256::~Sha256() = default;
// A moved-from object has no state left: assign to it before feeding, finishing or copying it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256::Sha256(const Sha256& other) : state_(std::make_unique<State>()) {
    if (!state_->context ||
        EVP_MD_CTX_copy_ex(state_->context.get(), other.state_->context.get()) != 1)
        std::abort();
}

Sha256& Sha256::operator=(const Sha256& other) {
    if (this != &other)
        *this = Sha256(other);
    return *this;
}

void Sha256::update(std::string_view bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1)
        std::abort();
}

std::string Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), digest, &size) != 1)
        std::abort();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0f];
    }
    // A finalized context takes no more bytes until it is initialized again.
    state_->start();
    return hex;
}

namespace {
constexpr std::size_t kMaxQueuedBytes = 4 << 20;
// Bytes are handed over in pieces this large: one wake-up of the worker per MiB,
// not one per 32 KiB block.
constexpr std::size_t kPieceBytes = 1 << 20;
} // namespace

// worker_ is the last member declared, so everything run() uses exists before the thread starts.
Sha256Thread::Sha256Thread(Sha256 start) : digest_(std::move(start)), worker_([this] { run(); }) {}

// Bytes still in filling_ are dropped, but the worker empties the queue, checkpoints included,
// before the join returns. After finishHex() there is nothing left to join.
Sha256Thread::~Sha256Thread() {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

void Sha256Thread::update(std::string_view bytes) {
    if (filling_.capacity() < kPieceBytes)
        filling_.reserve(kPieceBytes);
    filling_.append(bytes);
    if (filling_.size() >= kPieceBytes)
        handOver();
}

void Sha256Thread::handOver() {
    if (filling_.empty())
        return;
    std::unique_lock lock(mutex_);
    // The limit is tested before adding, so one piece may overshoot it: with 3.5 MiB queued,
    // another 1 MiB still goes in. The piece being hashed counts until run() subtracts it.
    changed_.wait(lock, [this] { return queuedBytes_ < kMaxQueuedBytes; });
    queuedBytes_ += filling_.size();
    queue_.push_back({std::move(filling_), nullptr});
    // A piece the worker is done with: allocating a fresh MiB each time would cost
    // the kernel a page fault per 4 KiB of it.
    filling_.clear();
    if (!spare_.empty()) {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
    }
    changed_.notify_all();
}

void Sha256Thread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !queue_.empty() || finishing_; });
        if (queue_.empty())
            return; // finishing, and every byte is in
        Piece piece = std::move(queue_.front());
        queue_.pop_front();
        // Hashing and the checkpoint callback run unlocked, so the caller can queue more
        // meanwhile.
        lock.unlock();
        digest_.update(piece.bytes);
        if (piece.then)
            piece.then(digest_);
        lock.lock();
        queuedBytes_ -= piece.bytes.size();
        piece.bytes.clear();
        if (piece.bytes.capacity() > 0)
            spare_.push_back(std::move(piece.bytes));
        changed_.notify_all();
    }
}

void Sha256Thread::checkpoint(std::function<void(const Sha256&)> take) {
    // The partly filled piece must go ahead of the checkpoint, or `take` would see a digest
    // lacking those bytes.
    handOver();
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({{}, std::move(take)});
    }
    changed_.notify_all();
}

std::string Sha256Thread::finishHex() {
    handOver();
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
    worker_.join();
    return digest_.finishHex();
}

std::string shortDigest(std::string_view hex) {
    // Up to 16 digits the two halves would meet or overlap, so the text stays whole.
    if (hex.size() <= 16)
        return std::string(hex);
    return std::string(hex.substr(0, 8)) + "\xE2\x80\xA6" + std::string(hex.substr(hex.size() - 8));
}

} // namespace app
