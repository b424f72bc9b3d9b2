// Where an upload's bytes come from: the offered file itself, or an archive planned
// for the offer and made while it is read. The upload reads either the same way.
#pragma once

#include "platform/files.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace app {

class OfferSource {
public:
    virtual ~OfferSource() = default;
    // Up to `size` bytes into `out`; 0 at the end. On failure 0 with `error` set.
    virtual std::size_t read(char* out, std::size_t size, std::error_code& error) = 0;
    // How many bytes the whole source holds, as far as is known before reading it.
    virtual std::uint64_t size(std::error_code& error) const = 0;
};

// A file read in binary mode, by its path.
class FileSource final : public OfferSource {
public:
    // Empty (open() false) with `error` set when the file cannot be opened.
    FileSource(const std::filesystem::path& path, std::error_code& error);
    bool open() const { return file_ != nullptr; }
    std::size_t read(char* out, std::size_t size, std::error_code& error) override;
    std::uint64_t size(std::error_code& error) const override;

private:
    std::filesystem::path path_;
    platform::File file_;
};

} // namespace app
