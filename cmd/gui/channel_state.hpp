// The cells every handler shares, and the handles of the widgets they change.
// main creates them once, before the window, and they live until the process
// ends. Both the toolkit's event thread and receiveLoop read and write them:
// integers and flags are atomics, texts are replaced whole under a lock.
#pragma once

#include "downloads.hpp"
#include "end_to_end.hpp"
#include "platform/files.hpp"
#include "toolkit/button.hpp"
#include "toolkit/entry.hpp"
#include "toolkit/progress_bar.hpp"
#include "toolkit/window.hpp"
#include "zip/archive.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace app {
class ArchiveSource;
class DigestCheckpoints;
} // namespace app

namespace gui {

// primaryState: what a tap on primaryButton does. The values are known by their
// own names across the program, hence `using enum`.
enum class PrimaryState : int {
    PrimaryIdle = 0,
    PrimaryWaiting = 1,
    PrimaryCanSend = 2,
    PrimaryCanDownload = 3,
    PrimaryDownloaded = 4,
};
using enum PrimaryState;

// joinState: what a tap on joinButton does.
enum class JoinState : int {
    JoinIdle = 0,
    JoinRequested = 1,
    JoinInChannel = 2,
};
using enum JoinState;

class TextCell {
public:
    std::string get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::string value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    std::string value_;
};

// A planned archive, shared with the upload that reads it.
class PlanCell {
public:
    std::shared_ptr<const zip::Plan> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::shared_ptr<const zip::Plan> value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const zip::Plan> value_;
};

// Any other value replaced whole under a lock.
template <typename T> class LockedCell {
public:
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

struct ChannelState {
    std::atomic<PrimaryState> primaryState{PrimaryIdle};
    std::atomic<JoinState> joinState{JoinIdle};
    std::atomic<bool> useShortIds{true};
    std::atomic<bool> pinPending{false};
    TextCell channelId;
    // Our last offer: a file by its path, or (path empty) an archive by its plan.
    TextCell localFilePath;
    PlanCell localArchive;
    // What the offered file was when it was offered: a resumed upload sends from it
    // only while it is still the same.
    LockedCell<std::optional<platform::FileStamp>> localFileStamp;
    // The reader of the last archive uploaded, kept for the uploads of the same offer
    // that follow: it knows the CRCs of the members it has read, so that a resumed
    // upload starts at once instead of reading every member before its offset again.
    // Touched only on the receive loop's thread.
    std::shared_ptr<app::ArchiveSource> lastArchiveSource;
    // The checkpoints of our offer's digest, left by its uploads: a resumed upload
    // reads at most 4 MiB again for the digest instead of all before its offset. A new
    // one with each offer.
    LockedCell<std::shared_ptr<app::DigestCheckpoints>> offerCheckpoints;
    TextCell incomingFileName;
    TextCell incomingFileKey;
    // The most bytes the offer's announced size can stand for; 0 when it gave none.
    std::atomic<std::uint64_t> incomingFileMaxSize{0};
    // Its size as the window names it in texts: exact for a sealed offer, else the
    // middle of what the announced size stands for (which reads as the announcement).
    std::atomic<std::uint64_t> incomingFileShownSize{0};
    // Where the last download was saved: the save dialog starts there next time.
    TextCell saveFolder;
    // The channel's end-to-end state and keys, under a lock of its own.
    EndToEnd e2e;
    Downloads downloads;
};

// Handles of the widgets that handlers change, held beside the cells.
struct MainWidgets {
    toolkit::Window* mainWindow = nullptr;
    std::shared_ptr<toolkit::Entry> idEntry;
    std::shared_ptr<toolkit::Entry> statusEntry;
    std::shared_ptr<toolkit::Button> primaryButton;
    std::shared_ptr<toolkit::Button> joinButton;
    // Under the entries: a transfer's progress or digest, else in a channel whether it
    // is end-to-end encrypted.
    std::shared_ptr<toolkit::ProgressBar> transferBar;
};

} // namespace gui
