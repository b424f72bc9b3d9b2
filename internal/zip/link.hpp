// Whether a path is a link of the file system, which an archive leaves out: a symbolic
// link on POSIX systems; on Windows a symbolic link or a junction (a mount point), asked
// of the system itself rather than of std::filesystem, whose mingw-w64 build does not
// tell every reparse point from what it points to. Other reparse points (files kept
// in the cloud, deduplicated files) are the files they stand for, and count as such.
#pragma once

#include <filesystem>

namespace zip {

bool isLink(const std::filesystem::path& path);

} // namespace zip
