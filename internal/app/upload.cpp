// How Client::SendTheFile moves a file: app/upload.hpp. One read buffer serves the
// whole call, and each block message holds one header and at most one buffer of data.
#include "app/upload.hpp"

#include "app/client.hpp"
#include "app/console.hpp"
#include "app/protocol.hpp"
#include "app/sha256.hpp"
#include "app/write_window.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace app {
namespace {

constexpr std::size_t kBlockSize = 32768;
// Enough to keep the connection busy while the file is read; at most 256 KiB of
// blocks wait in memory.
constexpr std::size_t kBlocksInFlight = 8;

// The read-ahead for the relay's failure notice lasts as long as the upload.
class FailureWatch {
public:
    FailureWatch(std::function<void()> stop) : stop_(std::move(stop)) {}
    ~FailureWatch() { stop_(); }
    FailureWatch(const FailureWatch&) = delete;
    FailureWatch& operator=(const FailureWatch&) = delete;

private:
    std::function<void()> stop_;
};

} // namespace

UploadResult Client::SendTheFile(const std::string& path, const std::string& channelId,
                                 const TransferOptions& options) {
    UploadResult result;
    std::vector<char> buffer(kBlockSize);
    std::error_code openError;
    const auto filePath = platform::pathFromUtf8(path);
    // Binary mode: on Windows a text-mode read would alter line ends and stop at ^Z.
    const platform::File file = platform::openForReading(filePath, openError);
    if (!file) {
        consoleLine("Error: opening file failed: ", openError.message());
        return result;
    }
    std::error_code sizeError;
    const auto size = platform::fileSize(filePath, sizeError);
    ProgressMeter meter(sizeError ? 0 : size);
    std::optional<Sha256Thread> digest;
    if (options.sha256)
        digest.emplace();
    watchForFailureNotice(channelId);
    const FailureWatch watch([this] { stopWatching(); });
    auto relayGaveUp = [&] {
        if (!failureNoticed())
            return false;
        consoleLine("Error: sending file failed: ", "the relay reports that the transfer failed");
        result.failedAtRelay = true;
        return true;
    };
    // Up to kBlocksInFlight blocks wait on the connection while the next is read.
    WriteWindow window(kBlocksInFlight);
    auto writeFailed = [&](std::error_code ec) {
        if (!closed_) // on the way out the connection was ended on purpose
            consoleLine("Error: sending file failed: ", ec.message());
        result.bytesSent = window.bytesDone();
        return result;
    };
    for (;;) {
        if (relayGaveUp()) {
            result.bytesSent = window.bytesDone();
            return result;
        }
        if (auto ec = window.waitForRoom())
            return writeFailed(ec);
        errno = 0;
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got == 0 && std::ferror(file.get())) {
            const std::error_code readError(errno ? errno : EIO, std::generic_category());
            consoleLine("Error: reading file failed: ", readError.message());
            result.bytesSent = window.bytesDone();
            return result;
        }
        if (got == 0)
            break;
        std::string message;
        message.reserve(fileBlockHeaderSize(channelId, result.blocks) + got);
        appendFileBlockHeader(message, channelId, result.blocks);
        message.append(buffer.data(), got);
        ++result.blocks;
        if (digest) // hashed on its own thread while this one reads on
            digest->update({buffer.data(), got});
        writeText(message, window.start(got));
        if (options.progress)
            if (auto report = meter.advance(window.bytesDone()))
                options.progress(*report);
    }
    // "FileSent " only once every block is out: a write still in flight may yet fail.
    if (auto ec = window.drain())
        return writeFailed(ec);
    result.bytesSent = window.bytesDone();
    consoleLine("EOF");
    result.complete = !writeText(composeFileSent(channelId));
    const auto last = meter.finish(result.bytesSent);
    result.elapsed = last.elapsed;
    if (result.complete && digest)
        result.sha256 = digest->finishHex();
    if (options.progress)
        options.progress(last);
    return result;
}

} // namespace app
