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
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"

#include <cerrno>
#include <vector>

namespace app {
namespace {

constexpr std::size_t kBlockSize = 32768;

} // namespace

UploadResult Client::SendTheFile(const std::string& path, const std::string& channelId) {
    UploadResult result;
    std::vector<char> buffer(kBlockSize);
    std::error_code openError;
    // Binary mode: on Windows a text-mode read would alter line ends and stop at ^Z.
    const platform::File file = platform::openForReading(platform::pathFromUtf8(path), openError);
    if (!file) {
        consoleLine("Error: opening file failed: ", openError.message());
        return result;
    }
    for (;;) {
        errno = 0;
        const std::size_t size = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (size == 0 && std::ferror(file.get())) {
            const std::error_code readError(errno ? errno : EIO, std::generic_category());
            consoleLine("Error: reading file failed: ", readError.message());
            return result;
        }
        if (size == 0)
            break;
        std::string message;
        message.reserve(fileBlockHeaderSize(channelId, result.blocks) + size);
        appendFileBlockHeader(message, channelId, result.blocks);
        message.append(buffer.data(), size);
        ++result.blocks;
        if (auto ec = writeOwned(std::move(message))) {
            consoleLine("Error: sending file failed: ", ec.message());
            return result;
        }
        result.bytesSent += size;
    }
    consoleLine("EOF");
    result.complete = !writeOwned(composeFileSent(channelId));
    return result;
}

} // namespace app
