// What a plan asks of the file system about the chosen items, at any path length: what
// an item is and when it was last written, and the entries of a folder. On POSIX systems
// std::filesystem answers; on Windows the system itself does, through the long form of
// each path (platform/long_path.hpp), because the C library under MinGW (and so
// std::filesystem's status and folder listing there) takes neither a path past 260
// characters nor its long form. Links are not followed (zip/link.hpp tells them).
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace zip {

enum class ItemKind { file, folder, other };

struct TreeItem {
    ItemKind kind = ItemKind::other;
    std::filesystem::file_time_type written{};
};

TreeItem treeItem(const std::filesystem::path& path, std::error_code& ec);

// The paths of the folder's entries (its own and its parent's names left out), in the
// ordinary form, in no particular order.
std::vector<std::filesystem::path> folderEntries(const std::filesystem::path& folder,
                                                 std::error_code& ec);

} // namespace zip
