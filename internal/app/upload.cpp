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

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace app {
namespace {

constexpr std::size_t kBlockSize = 32768;

class File {
public:
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool isOpen() const { return fd_ >= 0; }
    // Bytes read, 0 at end of file, -1 with errno on failure.
    ssize_t read(char* buffer, std::size_t size) {
        ssize_t n;
        do {
            n = ::read(fd_, buffer, size);
        } while (n < 0 && errno == EINTR);
        return n;
    }

private:
    int fd_;
};

std::string errnoText(int error) { return std::error_code(error, std::system_category()).message(); }

} // namespace

UploadResult Client::SendTheFile(const std::string& path, const std::string& channelId) {
    UploadResult result;
    std::vector<char> buffer(kBlockSize);
    File file(path);
    if (!file.isOpen()) {
        consoleLine("Error: opening file failed: ", errnoText(errno));
        return result;
    }
    for (;;) {
        const ssize_t n = file.read(buffer.data(), buffer.size());
        if (n < 0) {
            consoleLine("Error: reading file failed: ", errnoText(errno));
            return result;
        }
        if (n == 0)
            break;
        const auto size = static_cast<std::size_t>(n);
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
