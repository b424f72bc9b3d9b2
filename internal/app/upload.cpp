// Client::SendTheFile: a local file as "FileBlock " messages, then "FileSent ".
//
// One 32768-byte read buffer serves the whole call, and each block message holds
// one header and at most one buffer of data, so the file is never held whole.
// The upload stops at the first failed read or write and then sends no
// "FileSent ": the peer must never be told that a file with holes, or a
// truncated one, is complete.
#include "app/client.hpp"
#include "app/console.hpp"
#include "app/protocol.hpp"
#include "app/sha256.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

namespace app {
namespace {

constexpr std::size_t kBlockSize = 32768;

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
    const auto size = std::filesystem::file_size(filePath, sizeError);
    ProgressMeter meter(sizeError ? 0 : size);
    std::optional<Sha256Thread> digest;
    if (options.sha256)
        digest.emplace();
    for (;;) {
        errno = 0;
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got == 0 && std::ferror(file.get())) {
            const std::error_code readError(errno ? errno : EIO, std::generic_category());
            consoleLine("Error: reading file failed: ", readError.message());
            return result;
        }
        if (got == 0)
            break;
        std::string message;
        message.reserve(fileBlockHeaderSize(channelId, result.blocks) + got);
        appendFileBlockHeader(message, channelId, result.blocks);
        message.append(buffer.data(), got);
        ++result.blocks;
        if (digest) // hashed on its own thread while this one waits for the write
            digest->update({buffer.data(), got});
        if (auto ec = writeOwned(std::move(message))) {
            if (!closed_) // on the way out the connection was ended on purpose
                consoleLine("Error: sending file failed: ", ec.message());
            return result;
        }
        result.bytesSent += got;
        if (options.progress)
            if (auto report = meter.advance(result.bytesSent))
                options.progress(*report);
    }
    consoleLine("EOF");
    result.complete = !writeOwned(composeFileSent(channelId));
    const auto last = meter.finish(result.bytesSent);
    result.elapsed = last.elapsed;
    if (result.complete && digest)
        result.sha256 = digest->finishHex();
    if (options.progress)
        options.progress(last);
    return result;
}

} // namespace app
