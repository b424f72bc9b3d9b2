// How Client::SendTheFile moves a file or an archive: app/upload.hpp. One read buffer
// serves the whole call, and each block message holds one header and at most one buffer of data.
#include "app/upload.hpp"

#include "app/client.hpp"
#include "app/console.hpp"
#include "app/digest_checkpoints.hpp"
#include "app/offer_source.hpp"
#include "app/protocol.hpp"
#include "app/write_window.hpp"
#include "e2ee/records.hpp"
#include "platform/utf8_path.hpp"

#include <algorithm>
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

namespace {

class UploadCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "upload"; }
    std::string message(int value) const override {
        switch (static_cast<UploadError>(value)) {
        case UploadError::sourceChanged:
            return "the file changed since it was offered";
        case UploadError::notARecordBoundary:
            return "the offset is not the start of a record";
        }
        return "unknown upload error";
    }
};

} // namespace

const std::error_category& uploadCategory() {
    static const UploadCategory category;
    return category;
}

std::error_code make_error_code(UploadError e) {
    return {static_cast<int>(e), uploadCategory()};
}

std::uint64_t sealedPlainBytes(std::uint64_t cipherBytes, std::uint64_t plainSize) {
    constexpr std::uint64_t record = e2ee::kRecordPlainBytes + e2ee::kTagBytes;
    const std::uint64_t full = cipherBytes / record;
    const std::uint64_t rest = cipherBytes % record;
    return std::min(plainSize, full * e2ee::kRecordPlainBytes +
                                   std::min<std::uint64_t>(rest, e2ee::kRecordPlainBytes));
}

UploadResult Client::SendTheFile(const std::string& path, const std::string& channelId,
                                 const TransferOptions& options) {
    return sendPath(path, channelId, options, nullptr);
}

UploadResult Client::SendTheFile(const std::string& path, const std::string& channelId,
                                 const TransferOptions& options, const SealedUpload& sealed) {
    return sendPath(path, channelId, options, &sealed);
}

UploadResult Client::SendTheFile(OfferSource& source, const std::string& channelId,
                                 const TransferOptions& options) {
    return sendFile(source, channelId, options, nullptr);
}

UploadResult Client::SendTheFile(OfferSource& source, const std::string& channelId,
                                 const TransferOptions& options, const SealedUpload& sealed) {
    return sendFile(source, channelId, options, &sealed);
}

UploadResult Client::sendPath(const std::string& path, const std::string& channelId,
                              const TransferOptions& options, const SealedUpload* sealed) {
    std::error_code openError;
    // Binary mode: on Windows a text-mode read would alter line ends and stop at ^Z.
    FileSource file(platform::pathFromUtf8(path), openError);
    if (!file.open()) {
        consoleLine("Error: opening file failed: ", openError.message());
        return {};
    }
    return sendFile(file, channelId, options, sealed);
}

namespace {

// Where an upload that resumes at wire byte `from` starts in the file, and with which
// record; an error when it cannot start there.
struct Start {
    std::uint64_t plain = 0;       // the first byte of the file it sends
    std::uint64_t firstRecord = 0; // sealed: the record whose start that is
};
std::error_code startOf(std::uint64_t from, const SealedUpload* sealed, Start& start) {
    if (!sealed) {
        start.plain = from;
        return {};
    }
    if (from % e2ee::kRecordCipherBytes != 0 ||
        (from > 0 && from >= e2ee::cipherSize(sealed->plainSize)))
        return UploadError::notARecordBoundary;
    start.firstRecord = from / e2ee::kRecordCipherBytes;
    start.plain = start.firstRecord * e2ee::kRecordPlainBytes;
    return {};
}

// Moves `source` to `start`. With a digest the bytes before it from `hashed` on go
// into the digest (which has those before `hashed`), so that it is of the whole file.
std::error_code moveTo(OfferSource& source, std::uint64_t start, std::uint64_t hashed,
                       CheckpointedDigest* digest, std::vector<char>& buffer) {
    if (!digest)
        return source.seek(start);
    if (auto ec = source.seek(hashed))
        return ec;
    for (std::uint64_t left = start - hashed; left > 0;) {
        std::error_code readError;
        const std::size_t got = source.read(
            buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())),
            readError);
        if (readError)
            return readError;
        if (got == 0) // shorter than when it was offered
            return UploadError::sourceChanged;
        digest->update({buffer.data(), got});
        left -= got;
    }
    return {};
}

} // namespace

UploadResult Client::sendFile(OfferSource& source, const std::string& channelId,
                              const TransferOptions& options, const SealedUpload* sealed) {
    UploadResult result;
    std::vector<char> buffer(kBlockSize);
    std::error_code sizeError;
    const auto size = sealed ? sealed->plainSize : source.size(sizeError);
    ProgressMeter meter(sizeError ? 0 : size);
    std::optional<CheckpointedDigest> digest;
    Start start;
    if (options.from > 0) {
        result.resumeError = startOf(options.from, sealed, start);
        if (result.resumeError)
            return result;
    }
    // A resumed upload's digest goes on from the offer's latest checkpoint before its
    // start, so that only the bytes from there are read again.
    std::uint64_t hashed = 0;
    if (options.sha256) {
        DigestCheckpoints::Checkpoint from;
        if (options.from > 0 && options.checkpoints)
            if (auto latest = options.checkpoints->latestAtOrBelow(start.plain))
                from = std::move(*latest);
        hashed = from.at;
        digest.emplace(options.checkpoints, std::move(from));
    }
    if (options.from > 0) {
        result.resumeError =
            moveTo(source, start.plain, hashed, digest ? &*digest : nullptr, buffer);
        if (result.resumeError)
            return result;
        meter.startAt(start.plain);
    }
    // Sealed: the records wait in `cipher` from `cipherBegin` on until a block is full.
    std::optional<e2ee::RecordSealer> sealer;
    if (sealed)
        sealer.emplace(sealed->fileKey, sealed->plainSize, start.firstRecord);
    std::string cipher;
    std::size_t cipherBegin = 0;
    std::uint64_t cipherSent = options.from; // of the whole record stream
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
        result.bytesSent = start.plain + window.bytesDone();
        return result;
    };
    // One block message: header and data in one buffer. `counts` is how many of the
    // file's own bytes it carries.
    auto sendBlock = [&](std::string_view data, std::uint64_t counts) {
        std::string message;
        message.reserve(fileBlockHeaderSize(channelId, result.blocks) + data.size());
        appendFileBlockHeader(message, channelId, result.blocks);
        message.append(data);
        ++result.blocks;
        writeText(message, window.start(counts));
    };
    for (bool last = false; !last;) {
        if (relayGaveUp()) {
            result.bytesSent = start.plain + window.bytesDone();
            return result;
        }
        if (auto ec = window.waitForRoom())
            return writeFailed(ec);
        std::error_code readError;
        const std::size_t got = source.read(buffer.data(), buffer.size(), readError);
        if (readError) {
            consoleLine("Error: reading file failed: ", readError.message());
            result.bytesSent = start.plain + window.bytesDone();
            return result;
        }
        last = got == 0;
        if (digest && got > 0) // hashed on its own thread while this one reads on
            digest->update({buffer.data(), got});
        if (!sealer) {
            if (got > 0)
                sendBlock({buffer.data(), got}, got);
        } else {
            // A file that is not the size its sealed offer announced cannot be sent
            // as that offer: the peer would refuse the records anyway.
            const auto sealError =
                last ? sealer->finish(cipher) : sealer->seal({buffer.data(), got}, cipher);
            if (sealError) {
                consoleLine("Error: reading file failed: ",
                            "the file changed since it was offered (" + sealError.message() + ")");
                (void)window.drain();
                result.bytesSent = start.plain + window.bytesDone();
                return result;
            }
            while (cipher.size() - cipherBegin >= kBlockSize ||
                   (last && cipherBegin < cipher.size())) {
                if (auto ec = window.waitForRoom())
                    return writeFailed(ec);
                const std::size_t n = std::min(kBlockSize, cipher.size() - cipherBegin);
                const auto counts =
                    sealedPlainBytes(cipherSent + n, size) - sealedPlainBytes(cipherSent, size);
                sendBlock(std::string_view(cipher).substr(cipherBegin, n), counts);
                cipherBegin += n;
                cipherSent += n;
            }
            // What is left is less than a block: move it to the front for the next records.
            cipher.erase(0, cipherBegin);
            cipherBegin = 0;
        }
        if (options.progress)
            if (auto report = meter.advance(start.plain + window.bytesDone()))
                options.progress(*report);
    }
    // "FileSent " only once every block is out: a write still in flight may yet fail.
    if (auto ec = window.drain())
        return writeFailed(ec);
    result.bytesSent = start.plain + window.bytesDone();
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
