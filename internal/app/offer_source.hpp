// Where an upload's bytes come from: the offered file itself, or an archive planned
// for the offer and made while it is read. The upload reads either the same way.
#pragma once

#include "platform/files.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace app {

class OfferSource {
public:
    virtual ~OfferSource() = default;
    // Up to `size` bytes into `out`; 0 at the end. On failure 0 with `error` set.
    virtual std::size_t read(char* out, std::size_t size, std::error_code& error) = 0;
    // How many bytes the whole source holds, as far as is known before reading it.
    virtual std::uint64_t size(std::error_code& error) const = 0;
    // For an upload that resumes: the next read starts at byte `offset`. Fails (and
    // the upload must not go on) when the source changed since it was offered, or
    // cannot start anywhere but at its beginning (operation_not_supported).
    virtual std::error_code seek(std::uint64_t offset);
};

// A file read in binary mode, by its path.
class FileSource final : public OfferSource {
public:
    // Empty (open() false) with `error` set when the file cannot be opened.
    FileSource(const std::filesystem::path& path, std::error_code& error);
    // The same, remembering what the file was when it was offered: seek() fails with
    // app::UploadError::sourceChanged when its stamp differs now.
    FileSource(const std::filesystem::path& path, const platform::FileStamp& offered,
               std::error_code& error);
    bool open() const { return file_ != nullptr; }
    std::size_t read(char* out, std::size_t size, std::error_code& error) override;
    std::uint64_t size(std::error_code& error) const override;
    std::error_code seek(std::uint64_t offset) override;

private:
    std::filesystem::path path_;
    std::optional<platform::FileStamp> offered_;
    platform::File file_;
};

} // namespace app
