// A file opened for reading, as the file-open dialog hands it over: the open file and
// where it is (path and file URI).
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace toolkit {

class FileReader {
public:
    // Opens the file; on failure returns null and sets ec. A folder is refused.
    static std::unique_ptr<FileReader> open(const std::filesystem::path& path, std::error_code& ec);

    const std::filesystem::path& path() const { return path_; }

    // "file://" and the absolute path, with "/" as separator.
    std::string uri() const;

    // Reads up to buffer.size() bytes; returns 0 at the end of the file or on error.
    std::size_t read(std::span<std::byte> buffer, std::error_code& ec);

    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    class Key {
        friend class FileReader;
        Key() = default;
    };
    FileReader(Key, std::filesystem::path path, std::unique_ptr<std::FILE, Closer> file);

private:
    std::filesystem::path path_;
    std::unique_ptr<std::FILE, Closer> file_;
};

} // namespace toolkit
