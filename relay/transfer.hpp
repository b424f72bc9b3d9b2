// One accepted offer on its way from the uploader's WebSocket to the
// downloader's HTTPS response. The file passes through in the uploader's
// blocks and is never held whole: at most `bufferLimit` bytes wait here, and
// past that the uploader is paused until the downloader has taken them.
//
// Thread safety: the uploader's session, the download's session and the
// relay's sweep call in from their own strands; one mutex guards the state,
// and callbacks into the sessions run outside it.
#pragma once

#include "relay/metrics.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

using Clock = std::chrono::steady_clock;

// The download side, woken when data, the end or a failure is waiting.
class TransferSink {
public:
    virtual ~TransferSink() = default;
    // Called from any thread, never under the transfer's lock.
    virtual void wake() = 0;
};

class Transfer {
public:
    struct Info {
        std::string channelId;  // for log lines
        std::string key;        // the download key (never logged)
        std::string name;       // cleaned file name
        std::string mediaType;  // cleaned media type
        std::uint64_t size = 0; // the offered size
        // The first byte of the offer this transfer carries: 0, or where a cut
        // download resumed. The upload then carries the `size - start` bytes from there.
        std::uint64_t start = 0;
        // Where the upload is read; the download joins it there when it can.
        boost::asio::any_io_executor uploadExecutor = {};
    };

    // Bytes of one block: `bytes` holds the whole message, the data starts at
    // `offset`, so a block is never copied on its way through.
    struct Chunk {
        std::string bytes;
        std::size_t offset = 0;
        std::string_view data() const { return std::string_view(bytes).substr(offset); }
    };

    enum class State { accepted, streaming, done, failed };

    Transfer(Info info, std::size_t bufferLimit);
    // One that ends unfinished counts as failed (the relay stopping).
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const Info& info() const { return info_; }
    bool resumed() const { return info_.start > 0; }

    // --- uploader side ---
    enum class Push { keepReading, pause };
    // Takes block `number`. When the buffer is full the answer is `pause`, and
    // `resume` is called once the uploader may be read again. Blocks for a
    // transfer that has ended are dropped (the uploader is still sending them).
    Push push(std::uint64_t number, Chunk chunk, std::function<void()> resume);
    // "FileSent ": fewer bytes than offered fail the transfer.
    void uploadEnded();
    // Whether every offered byte and the end have come, and nothing has failed.
    bool uploadComplete() const;
    // Whether the download has taken every offered byte to write, and nothing has
    // failed: it may hold them all already, whether or not "FileSent " has come.
    bool everyByteHandedOut() const;

    // --- download side ---
    // Binds the one download; false when one is bound already or it has ended.
    // The transfer keeps the sink alive until it ends: a download waiting for
    // blocks has nothing else in flight that would.
    bool attach(std::shared_ptr<TransferSink> sink);
    struct Pull {
        enum class Kind { data, wait, complete, failed } kind = Kind::wait;
        std::vector<Chunk> chunks;
    };
    // Everything waiting, or why there is nothing.
    Pull pull();
    // The download has handed `bytes` of pulled data to the network.
    void written(std::size_t bytes);
    // The download's connection failed during a write of `inFlight` data bytes: fails
    // the transfer as lost. Part of that write may have reached the downloader, so a
    // resume may start anywhere up to its end.
    void downloadLost(std::size_t inFlight, std::string_view why);

    // --- either side, or the sweep ---
    // Ends the transfer as failed: the download is cut, the uploader resumed so
    // its remaining blocks can be dropped. Logs once, with `why`; counts it
    // under `reason`.
    void fail(TransferFailure reason, std::string_view why);
    // Fails the transfer when it has made no progress for `limit`.
    bool failIfStalled(Clock::time_point now, Clock::duration limit);
    // Whether it is still running but has made no progress for `limit`.
    bool stalled(Clock::time_point now, Clock::duration limit) const;

    // Called once, outside the lock, when the transfer fails: the uploader must
    // hear of it, or it would send the rest for nothing and call the file sent.
    void onFailure(std::function<void()> notice);

    State state() const;
    // Where a download may resume this transfer: when it failed because of its
    // download (lost or stalled), or was delivered, the end of what reached the
    // download's socket (the whole file once delivered: its last bytes may still
    // have been in socket buffers and proxies when the connection broke).
    std::optional<std::uint64_t> resumableUpTo() const;
    bool finished() const; // done or failed
    bool succeeded() const;
    Clock::time_point lastProgress() const;

private:
    std::function<void()> takeResumeLocked();
    std::uint64_t uploadBytes() const { return info_.size - info_.start; }

    const Info info_;
    const std::size_t bufferLimit_;
    const Clock::time_point accepted_;

    mutable std::mutex mutex_;
    State state_ = State::accepted;
    TransferFailure failure_ = TransferFailure::stopping; // when failed
    Clock::time_point lastProgress_;
    std::shared_ptr<TransferSink> sink_;
    bool sinkWaiting_ = false;
    std::deque<Chunk> queue_;
    std::size_t buffered_ = 0; // queued plus pulled but not yet written
    std::uint64_t nextBlock_ = 0;
    std::uint64_t received_ = 0;    // data bytes from the uploader
    std::uint64_t handedOut_ = 0;   // data bytes pulled by the download
    std::uint64_t written_ = 0;     // data bytes the download has written
    std::uint64_t unconfirmed_ = 0; // of a write that failed, which may have arrived
    bool uploadEnded_ = false;
    std::function<void()> resume_; // set while the uploader is paused
    std::function<void()> failureNotice_;
};

} // namespace relay
