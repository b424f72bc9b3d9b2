// A file as the source of an upload: app/offer_source.hpp.
#include "app/offer_source.hpp"

#include <cerrno>

namespace app {

FileSource::FileSource(const std::filesystem::path& path, std::error_code& error)
    : path_(path), file_(platform::openForReading(path, error)) {}

std::size_t FileSource::read(char* out, std::size_t size, std::error_code& error) {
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
