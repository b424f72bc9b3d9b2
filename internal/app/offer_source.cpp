// A file as the source of an upload: app/offer_source.hpp.
#include "app/offer_source.hpp"

#include "app/upload.hpp"

#include <cerrno>

namespace app {

// This default refuses every offset, zero included, so a source that does not override it cannot
// be used for resuming.
std::error_code OfferSource::seek(std::uint64_t) {
    return std::make_error_code(std::errc::operation_not_supported);
}

FileSource::FileSource(const std::filesystem::path& path, std::error_code& error)
    : path_(path), file_(platform::openForReading(path, error)) {}

FileSource::FileSource(const std::filesystem::path& path, const platform::FileStamp& offered,
                       std::error_code& error)
    : path_(path), offered_(offered), file_(platform::openForReading(path, error)) {}

std::error_code FileSource::seek(std::uint64_t offset) {
    // Only a source built with a stamp is compared with the file now at its path; without one the
    // seek goes ahead unchecked.
    if (offered_) {
        std::error_code statError;
        const auto now = platform::fileStamp(path_, statError);
        if (statError)
            return statError;
        // An offset past the end counts as a changed source too; one equal to the size is allowed.
        if (now != *offered_ || offset > now.size)
            return UploadError::sourceChanged;
    }
    // EIO stands in when errno is 0, because an error_code of value 0 would read as success.
    if (!platform::seekTo(file_.get(), offset))
        return std::error_code(errno ? errno : EIO, std::generic_category());
    return {};
}

std::size_t FileSource::read(char* out, std::size_t size, std::error_code& error) {
    // Cleared first, so that a value left by an earlier call is not reported as this read's
    // failure.
    errno = 0;
    const std::size_t got = std::fread(out, 1, size, file_.get());
    if (got == 0 && std::ferror(file_.get()))
        error = std::error_code(errno ? errno : EIO, std::generic_category());
    return got;
}

std::uint64_t FileSource::size(std::error_code& error) const {
    return platform::fileSize(path_, error);
}

} // namespace app
