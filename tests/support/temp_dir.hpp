// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace testsupport {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "ferrovane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, replacing it.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
// The whole content of a file (tests only: small or moderate files).
std::string readFile(const std::filesystem::path& path);
// `size` pseudo-random bytes from a fixed seed, so failures reproduce.
std::string randomBytes(std::size_t size, unsigned seed = 1);
// Lowercase hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);
std::string sha256FileHex(const std::filesystem::path& path);

} // namespace testsupport
