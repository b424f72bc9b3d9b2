/*
 * Carries a file's blocks from the uploader through a bounded queue to one download, and settles
 * how the transfer ends. push() checks and queues a block, pull() hands over the whole queue, and
 * written() frees the space and lets a paused uploader go on. The download must pull again after
 * reporting a write, since only pull() turns a fully written transfer into a done one and
 * written() does not wake the sink. Done and failed are final. Callbacks are moved out under the
 * mutex and run after its release, so that they can call back in: the mutex is not recursive.
 */
#include "relay/transfer.hpp"

#include "relay/log.hpp"

#include <cstdio>

namespace relay {

namespace {

std::string rateText(std::uint64_t bytes, Clock::duration elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    char text[96];
    std::snprintf(text, sizeof text, "bytes=%llu duration=%.3fs rate=%.1fMB/s",
                  static_cast<unsigned long long>(bytes), seconds,
                  seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0);
    return text;
}

} // namespace

// The progress clock starts at acceptance, so a transfer that no download ever attaches to can
// stall too.
Transfer::Transfer(Info info, std::size_t bufferLimit)
    : info_(std::move(info)), bufferLimit_(bufferLimit), accepted_(Clock::now()),
      lastProgress_(accepted_) {
    Metrics::bump(metrics().transfersStarted);
}

Transfer::~Transfer() {
    if (state_ == State::accepted || state_ == State::streaming)
        metrics().failed(TransferFailure::stopping);
}

// The caller holds mutex_ and runs the result after unlocking. Swapping with an empty function
// leaves resume_ surely empty, so one pause is resumed at most once.
std::function<void()> Transfer::takeResumeLocked() {
    std::function<void()> resume;
    resume.swap(resume_);
    return resume;
}

Transfer::Push Transfer::push(std::uint64_t number, Chunk chunk, std::function<void()> resume) {
    std::unique_lock lock(mutex_);
    if (state_ == State::done || state_ == State::failed)
        return Push::keepReading; // dropped: the uploader does not know yet
    std::size_t size = chunk.bytes.size() - chunk.offset;
    if (number != nextBlock_) {
        lock.unlock();
        fail(TransferFailure::uploadInvalid, "block " + std::to_string(number) +
                                                 " out of order, expected " +
                                                 std::to_string(nextBlock_));
        return Push::keepReading;
    }
    // Comparing with what remains keeps received_ at or below uploadBytes(), so this subtraction
    // cannot wrap. With 100 bytes expected and 90 received, a block of 20 exceeds the remaining 10
    // and fails the transfer.
    if (size > uploadBytes() - received_) {
        lock.unlock();
        fail(TransferFailure::uploadInvalid, "more bytes than offered");
        return Push::keepReading;
    }
    ++nextBlock_;
    received_ += size;
    Metrics::bump(metrics().uploadBytes, size);
    lastProgress_ = Clock::now();
    // An empty block still uses up its number and counts as progress, but it is not queued, so a
    // waiting download is not woken for nothing.
    if (size > 0) {
        buffered_ += size;
        queue_.push_back(std::move(chunk));
    }
    std::shared_ptr<TransferSink> wake;
    if (sinkWaiting_ && !queue_.empty()) {
        sinkWaiting_ = false;
        wake = sink_;
    }
    Push answer = Push::keepReading;
    // Checked after the block is queued, so the buffer may pass the limit by part of one block.
    // The callback is kept only when the answer is pause.
    if (buffered_ >= bufferLimit_) {
        resume_ = std::move(resume);
        answer = Push::pause;
    }
    lock.unlock();
    if (wake)
        wake->wake();
    return answer;
}

void Transfer::uploadEnded() {
    std::unique_lock lock(mutex_);
    uploadEnded_ = true;
    if (state_ == State::done || state_ == State::failed)
        return;
    lastProgress_ = Clock::now();
    // Nothing needs waking when all bytes have come: completion depends on the bytes written, not
    // on this call.
    if (received_ < uploadBytes()) {
        auto why = "upload ended after " + std::to_string(received_) + " of " +
                   std::to_string(uploadBytes()) + " bytes";
        lock.unlock();
        fail(TransferFailure::uploadShort, why);
    }
}

bool Transfer::uploadComplete() const {
    std::lock_guard lock(mutex_);
    return uploadEnded_ && received_ == uploadBytes() && state_ != State::failed;
}

bool Transfer::everyByteHandedOut() const {
    std::lock_guard lock(mutex_);
    return handedOut_ == uploadBytes() && state_ != State::failed;
}

// Attaching does not wake the sink. The download has to make the first pull() itself, and is woken
// for new blocks only after a pull that answered wait.
bool Transfer::attach(std::shared_ptr<TransferSink> sink) {
    std::lock_guard lock(mutex_);
    if (state_ != State::accepted)
        return false;
    state_ = State::streaming;
    sink_ = std::move(sink);
    lastProgress_ = Clock::now();
    return true;
}

Transfer::Pull Transfer::pull() {
    std::unique_lock lock(mutex_);
    Pull p;
    if (state_ == State::failed) {
        p.kind = Pull::Kind::failed;
        return p;
    }
    if (!queue_.empty()) {
        p.kind = Pull::Kind::data;
        p.chunks.reserve(queue_.size());
        for (auto& c : queue_) {
            // Count the bytes before the move, which leaves the chunk's string unspecified. They
            // stay in buffered_ until written() reports them, so pulling alone never resumes the
            // uploader.
            handedOut_ += c.bytes.size() - c.offset;
            p.chunks.push_back(std::move(c));
        }
        queue_.clear();
        return p;
    }
    // Bytes pulled but not yet written lead to wait, not complete. An empty file completes on the
    // first pull, as zero equals zero.
    if (written_ == uploadBytes()) {
        p.kind = Pull::Kind::complete;
        // Only the first pull to get here records the completion; later ones just answer complete
        // again.
        if (state_ != State::done) {
            state_ = State::done;
            auto resume = takeResumeLocked();
            auto sink = std::move(sink_); // released outside the lock
            sink_.reset();
            auto notice = std::move(failureNotice_); // never needed now
            failureNotice_ = nullptr;
            auto elapsed = Clock::now() - accepted_;
            lock.unlock();
            auto& m = metrics();
            Metrics::bump(m.transfersCompleted);
            m.transferSeconds.observe(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
            m.transferBytes.observe(uploadBytes());
            log(LogEvent("transfer_done", "transfer done channel=" + printable(info_.channelId) +
                                              " " + rateText(uploadBytes(), elapsed))
                    .clientText("channel", info_.channelId)
                    .field("bytes", uploadBytes())
                    .field("duration_ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
            if (resume)
                resume();
        }
        return p;
    }
    sinkWaiting_ = true;
    p.kind = Pull::Kind::wait;
    return p;
}

void Transfer::written(std::size_t bytes) {
    Metrics::bump(metrics().bytesRelayed, bytes);
    std::function<void()> resume;
    {
        std::lock_guard lock(mutex_);
        written_ += bytes;
        // fail() zeroes buffered_ while a write may still be under way, so the subtraction is
        // clamped to keep it from wrapping.
        buffered_ -= std::min(buffered_, bytes);
        lastProgress_ = Clock::now();
        // Resuming only below half the limit avoids a pause and resume for every block. With a
        // limit of 100 and two blocks of 60, the uploader pauses at 120, stays paused at 60 and
        // resumes at 0.
        if (resume_ && buffered_ < bufferLimit_ / 2)
            resume = takeResumeLocked();
    }
    if (resume)
        resume();
}

void Transfer::downloadLost(std::size_t inFlight, std::string_view why) {
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::done || state_ == State::failed)
            return;
        // Set before fail(), so that resumableUpTo() already counts these bytes once the state is
        // failed.
        unconfirmed_ = inFlight;
    }
    fail(TransferFailure::downloadLost, why);
}

void Transfer::fail(TransferFailure reason, std::string_view why) {
    std::unique_lock lock(mutex_);
    // The first ending wins: a later failure neither changes the reason nor logs, counts or
    // notifies again.
    if (state_ == State::done || state_ == State::failed)
        return;
    state_ = State::failed;
    failure_ = reason;
    queue_.clear();
    buffered_ = 0;
    auto sink = std::move(sink_);
    sink_.reset();
    auto resume = takeResumeLocked();
    auto notice = std::move(failureNotice_);
    failureNotice_ = nullptr;
    auto received = received_;
    auto written = written_;
    lock.unlock();
    metrics().failed(reason);
    log(LogEvent("transfer_failed",
                 "transfer failed channel=" + printable(info_.channelId) + ": " + std::string(why) +
                     " (received " + std::to_string(received) + ", delivered " +
                     std::to_string(written) + " of " + std::to_string(uploadBytes()) + " bytes" +
                     (resumed() ? " from " + std::to_string(info_.start) : std::string()) + ")",
                 LogLevel::warning)
            .clientText("channel", info_.channelId)
            .field("reason", why)
            .field("received", received)
            .field("delivered", written)
            .field("size", info_.size));
    if (notice)
        notice();
    if (sink)
        sink->wake();
    if (resume)
        resume();
}

// Must be set before the transfer can fail; a notice stored afterwards is never called.
void Transfer::onFailure(std::function<void()> notice) {
    std::lock_guard lock(mutex_);
    failureNotice_ = std::move(notice);
}

bool Transfer::stalled(Clock::time_point now, Clock::duration limit) const {
    std::lock_guard lock(mutex_);
    return state_ != State::done && state_ != State::failed && now - lastProgress_ > limit;
}

bool Transfer::failIfStalled(Clock::time_point now, Clock::duration limit) {
    {
        std::lock_guard lock(mutex_);
        // Having waited exactly the limit is not yet a stall.
        if (state_ == State::done || state_ == State::failed || now - lastProgress_ <= limit)
            return false;
    }
    fail(TransferFailure::stalled, "no progress within the time limit");
    return true;
}

Transfer::State Transfer::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<std::uint64_t> Transfer::resumableUpTo() const {
    std::lock_guard lock(mutex_);
    const bool lostByItsDownload =
        state_ == State::failed &&
        (failure_ == TransferFailure::downloadLost || failure_ == TransferFailure::stalled);
    if (!lostByItsDownload && state_ != State::done)
        return std::nullopt;
    // An offset in the whole file, not in this upload: a start of 1000 with 500 bytes written and
    // 64 in the failed write gives 1564.
    return info_.start + written_ + unconfirmed_;
}

bool Transfer::finished() const {
    // state() takes the mutex itself, so this must not be called with it held.
    auto s = state();
    return s == State::done || s == State::failed;
}

bool Transfer::succeeded() const {
    return state() == State::done;
}

Clock::time_point Transfer::lastProgress() const {
    std::lock_guard lock(mutex_);
    return lastProgress_;
}

} // namespace relay
