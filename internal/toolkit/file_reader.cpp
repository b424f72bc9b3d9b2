/*
 * Pairs an open C stream with its absolute path, so that blocks can be read and a file URI built
 * from one owned object.
 */
#include "toolkit/file_reader.hpp"

#include "platform/files.hpp"
#include "platform/utf8_path.hpp"

namespace toolkit {

FileReader::FileReader(Key, std::filesystem::path path, std::unique_ptr<std::FILE, Closer> file)
    : path_(std::move(path)), file_(std::move(file)) {}

std::unique_ptr<FileReader> FileReader::open(const std::filesystem::path& path,
                                             std::error_code& ec) {
    ec.clear();
    // On Linux a folder can open for reading and fail only at the first read, so it is refused
    // here.
    if (platform::isFolder(path)) {
        ec = std::make_error_code(std::errc::is_a_directory);
        return nullptr;
    }
    std::unique_ptr<std::FILE, Closer> file(platform::openForReading(path, ec).release());
    if (!file) {
        return nullptr;
    }
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        absolute = path;
    }
    // A failed absolute() is not fatal: the path stays as given, and its error must not accompany
    // a valid reader.
    ec.clear();
    return std::make_unique<FileReader>(Key{}, std::move(absolute), std::move(file));
}

std::string FileReader::uri() const {
    // A Windows path starts with its drive letter; the URI still needs the empty host.
    const std::string path = platform::genericUtf8(path_);
    return path.starts_with('/') ? "file://" + path : "file:///" + path;
}

std::size_t FileReader::read(std::span<std::byte> buffer, std::error_code& ec) {
    ec.clear();
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file_.get());
    // A short count means end of file or an error, and ferror tells which; bytes read before an
    // error are still counted.
    if (got < buffer.size() && std::ferror(file_.get())) {
        ec = std::make_error_code(std::errc::io_error);
    }
    return got;
}

} // namespace toolkit
