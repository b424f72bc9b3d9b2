/*
 * Lists and removes folders with std::filesystem alone, on the path as given.
 */
#include "platform/utf8_path.hpp"
#include "support/long_folder.hpp"

#include <algorithm>

namespace testsupport {

std::vector<std::string> namesInFolder(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(platform::utf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

void removeTree(const std::filesystem::path& folder) {
    // Errors are dropped: LongFolder's destructor calls this, and an exception leaving it would
    // end the program.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace testsupport
