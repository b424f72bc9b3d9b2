#include "toolkit/file_writer.hpp"

#include "platform/files.hpp"
#include "platform/utf8_path.hpp"

#include <cerrno>
#include <random>
#include <string>

namespace toolkit {

namespace {

// An errno of 0 becomes EIO, since an error_code of 0 would read as success. Callers zero errno
// first so that no stale value is reported.
std::error_code lastError() {
    return {errno ? errno : EIO, std::generic_category()};
}

std::string randomSuffix() {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device device;
    std::uniform_int_distribution<int> pick(0, 35);
    std::string suffix(10, '0');
    for (char& c : suffix) {
        c = digits[pick(device)];
    }
    return suffix;
}

} // namespace

FileWriter::FileWriter(Key, std::filesystem::path target, std::filesystem::path temporary,
                       std::unique_ptr<std::FILE, Closer> file)
    : target_(std::move(target)), temporary_(std::move(temporary)),
      buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)), file_(std::move(file)) {
    // A download hands over a TLS record (16 KiB) at a time; a write(2) for each
    // costs more than the copy into this buffer.
    std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kBufferSize);
}

std::unique_ptr<FileWriter> FileWriter::create(const std::filesystem::path& target,
                                               std::error_code& ec) {
    ec.clear();
    const auto name = platform::utf8(target.filename());
    if (name.empty() || name == "." || name == "..") {
        ec = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    if (platform::isFolder(target)) {
        ec = std::make_error_code(std::errc::is_a_directory);
        return nullptr;
    }
    // A hidden name beside the target: same folder, so the rename stays on one file
    // system and is atomic.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto temporary = target;
        temporary.replace_filename(
            platform::pathFromUtf8("." + name + "." + randomSuffix() + ".part"));
        std::error_code createError;
        std::unique_ptr<std::FILE, Closer> file(
            platform::createNew(temporary, createError).release());
        if (file) {
            platform::copyPermissions(target, temporary);
            ec.clear();
            return std::make_unique<FileWriter>(Key{}, target, std::move(temporary),
                                                std::move(file));
        }
        if (createError != std::errc::file_exists) {
            ec = createError;
            return nullptr;
        }
    }
    ec = std::make_error_code(std::errc::file_exists);
    return nullptr;
}

FileWriter::~FileWriter() {
    discard();
}

std::error_code FileWriter::write(std::span<const std::byte> bytes) {
    if (done_) {
        return std::make_error_code(std::errc::bad_file_descriptor);
    }
    if (failed_) {
        return failed_;
    }
    errno = 0;
    const std::size_t put = std::fwrite(bytes.data(), 1, bytes.size(), file_.get());
    written_ += put;
    if (put != bytes.size()) {
        failed_ = lastError();
        return failed_;
    }
    return {};
}

std::error_code FileWriter::write(std::string_view bytes) {
    return write(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::error_code FileWriter::commit() {
    if (done_) {
        return std::make_error_code(std::errc::bad_file_descriptor);
    }
    if (failed_) {
        discard();
        return failed_;
    }
    if (auto ec = platform::flushToDisk(file_.get())) {
        discard();
        return ec;
    }
    errno = 0;
    // fclose ends the stream even when it fails, so ownership is given up first; discard() would
    // otherwise close it again.
    if (std::fclose(file_.release()) != 0) {
        auto ec = lastError();
        discard();
        return ec;
    }
    if (auto ec = platform::replaceFile(temporary_, target_)) {
        discard();
        return ec;
    }
    // Set only after the rename: with it set earlier, discard() would return at once and leave the
    // temporary behind.
    done_ = true;
    return {};
}

void FileWriter::discard() {
    if (done_) {
        return;
    }
    done_ = true;
    file_.reset();
    // Whatever stands in the way (a scanner holding it past the platform's patience),
    // nothing more can be done here; the name is hidden and says what it was.
    (void)platform::removeFile(temporary_);
}

} // namespace toolkit
