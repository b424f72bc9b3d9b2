// Messages on their way out, up to a fixed number at a time: the upload reads the
// next block from the file while earlier ones are still being framed, encrypted
// and sent, instead of waiting for each one in turn.
//
// The window's state is shared with the completion handlers it hands out, so a
// caller may stop waiting (and the window go) while writes are still in flight.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

namespace app {

class WriteWindow {
public:
    explicit WriteWindow(std::size_t limit);

    // Returns at once while fewer than `limit` writes are in flight. A full window
    // waits until half of them are done (or one has failed), so the writer is woken
    // once for several writes rather than once for each. Then the first failure, or
    // nothing when there is room.
    std::error_code waitForRoom();

    // Counts one write of `bytes` as in flight; its handler, called once when the
    // write is done, takes it out again and keeps the first failure.
    std::function<void(std::error_code)> start(std::uint64_t bytes);

    // Waits for every write in flight; then the first failure, if any.
    std::error_code drain();

    // Bytes of writes that have completed without failure so far.
    std::uint64_t bytesDone() const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t inFlight = 0;
        std::uint64_t bytesDone = 0;
        std::error_code failure;
    };

    std::size_t limit_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace app
