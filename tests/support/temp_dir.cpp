/*
 * Makes uniquely named folders for tests, deletes them again, and reads and writes whole files.
 * The constructor claims a folder and sets path_, on which the other members build their paths.
 * write() and read() hand over to writeFile() and readFile(), which differ on failure: writing
 * throws, reading gives an empty string.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

namespace testsupport {

TempDir::TempDir(std::string_view prefix) {
    // A fresh name made here, on every platform: create_directory reports whether this
    // call made the folder, so a name somebody else holds is never shared.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() /
                         (std::string(prefix) + "-" + std::to_string(random()));
        std::error_code ec;
        // False for a name already taken as well as for an error, and either way the next random
        // name is tried.
        if (std::filesystem::create_directory(candidate, ec)) {
            // Replaces the default permissions with full access for the owner and none for anybody
            // else.
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
            path_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports a failure there instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& name,
                                     std::string_view content) const {
    // The name must be relative, since an absolute path on the right of / would replace path_. For
    // "a/b.txt" the folder "a" is made first.
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    writeFile(file, content);
    return file;
}

std::string TempDir::read(const std::filesystem::path& name) const {
    return readFile(path_ / name);
}

std::vector<std::string> TempDir::names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    // directory_iterator promises no order, so sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Streams do not throw by default, so this one test covers both a failed open and a failed
    // write.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // If the file did not open, the iterator is at its end from the start and the string stays
    // empty.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace testsupport
