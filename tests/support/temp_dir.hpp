// A fresh folder under the system's temporary folder, removed with everything in
// it when the object goes; and whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "ferrovane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes `content` to `name` in the folder, making the folders on the way;
    // gives the file's path.
    std::filesystem::path write(const std::filesystem::path& name, std::string_view content) const;
    // The content of `name` in the folder; empty when there is no such file. A
    // name beyond ASCII must come as a path made with platform::pathFromUtf8: on
    // Windows a std::string converts to a path by the ANSI code page, not UTF-8.
    std::string read(const std::filesystem::path& name) const;
    // Every name in the folder, hidden ones included, sorted.
    std::vector<std::string> names() const;

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, replacing it.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
// The whole content of a file (tests only: small or moderate files); empty when
// it cannot be read.
std::string readFile(const std::filesystem::path& path);

} // namespace testsupport
