// A chain of folders whose path is longer than Windows' old limit of 260 characters, with
// names beyond ASCII (accents, "ß", Cyrillic, CJK), made, listed and removed through the
// system's long form, so that it works on Windows without the long-path manifest. (The
// C library's folder listing under MinGW, and so std::filesystem's directory_iterator and
// remove_all, takes neither such a path nor its long form.)
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class LongFolder {
public:
    // Makes the chain under `base` (which must exist); removes it with all it holds when
    // the object goes.
    explicit LongFolder(const std::filesystem::path& base);
    ~LongFolder();
    LongFolder(const LongFolder&) = delete;
    LongFolder& operator=(const LongFolder&) = delete;

    // The deepest folder, in its ordinary form.
    const std::filesystem::path& path() const { return deepest_; }

    // The names in the deepest folder, hidden ones included, sorted, in UTF-8.
    std::vector<std::string> names() const;

private:
    std::filesystem::path top_;
    std::filesystem::path deepest_;
};

// The names in a folder and the removal of a folder with all it holds, at any length.
std::vector<std::string> namesInFolder(const std::filesystem::path& folder);
void removeTree(const std::filesystem::path& folder);

} // namespace testsupport
