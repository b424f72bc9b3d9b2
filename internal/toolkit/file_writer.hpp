// An atomic file save, as the file-save dialog hands it over. Bytes go to a temporary file
// beside the target; commit() renames it over the target, so readers see the old file or
// the whole new one, never a part. A writer destroyed without a successful commit removes
// its temporary file and leaves the target as it was.
// Limits: the temporary file needs write access to the target's folder; a replaced
// target keeps its permission bits but not its owner or other metadata.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

namespace toolkit {

class FileWriter {
public:
    // Creates the temporary file beside target; on failure returns null and sets ec.
    static std::unique_ptr<FileWriter> create(const std::filesystem::path& target,
                                              std::error_code& ec);
    ~FileWriter();

    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    const std::filesystem::path& path() const { return target_; }
    const std::filesystem::path& temporaryPath() const { return temporary_; }

    std::error_code write(std::span<const std::byte> bytes);
    std::error_code write(std::string_view bytes);

    // Bytes written so far.
    std::uint64_t size() const { return written_; }

    // Flushes, syncs and closes the temporary file and renames it over the target. After
    // a failure the temporary file is gone and the target untouched. Once only.
    std::error_code commit();

    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    class Key {
        friend class FileWriter;
        Key() = default;
    };
    FileWriter(Key, std::filesystem::path target, std::filesystem::path temporary,
               std::unique_ptr<std::FILE, Closer> file);

private:
    void discard();

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    static constexpr std::size_t kBufferSize = 256 * 1024;
    std::unique_ptr<char[]> buffer_; // the stream's buffer: outlives file_
    std::unique_ptr<std::FILE, Closer> file_;
    std::uint64_t written_ = 0;
    std::error_code failed_; // the first write error; commit() refuses after one
    bool done_ = false;      // committed or discarded
};

} // namespace toolkit
