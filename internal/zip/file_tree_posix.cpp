#include "zip/file_tree.hpp"

namespace zip {

namespace fs = std::filesystem;

TreeItem treeItem(const fs::path& path, std::error_code& ec) {
    const auto status = fs::symlink_status(path, ec);
    if (ec) {
        return {};
    }
    TreeItem item;
    item.kind = fs::is_directory(status)      ? ItemKind::folder
                : fs::is_regular_file(status) ? ItemKind::file
                                              : ItemKind::other;
    // A time that cannot be read leaves the item at the oldest time ZIP keeps.
    std::error_code timeError;
    item.written = fs::last_write_time(path, timeError);
    return item;
}

std::vector<fs::path> folderEntries(const fs::path& folder, std::error_code& ec) {
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    return entries;
}

} // namespace zip
