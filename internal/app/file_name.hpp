// File names and extensions of chosen paths, by the Windows rules everywhere:
// both "/" and "\" separate, a drive letter or a UNC server and share is a
// volume, not a name. The desktop program is built for Windows; the same rules
// on Linux keep offers identical across both.
#pragma once

#include <string>
#include <string_view>

namespace app {

// The extension of the last element, from its last dot (included) to the end;
// empty when that element has no dot. "archive.tar.gz" -> ".gz", "name." -> ".",
// ".profile" -> ".profile", "release.old/readme" -> "".
std::string_view fileExtension(std::string_view path);

// The last element: trailing separators dropped, a leading volume name dropped,
// then what follows the last separator. "C:\\a\\b.txt" -> "b.txt",
// "\\\\server\\share" -> "", "dir/" -> "dir".
std::string baseName(std::string_view path);

} // namespace app
