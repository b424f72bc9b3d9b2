#include "app/file_name.hpp"

namespace app {
namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Length of the volume name at the start of a path: "C:" or "\\server\share".
std::size_t volumeNameLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':') {
        const char d = path[0];
        if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z'))
            return 2;
    }
    // UNC: two separators, a server name, a separator, a share name.
    if (path.size() >= 5 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]) &&
        path[2] != '.') {
        std::size_t i = 3;
        while (i < path.size() && !isSeparator(path[i]))
            ++i;
        if (i < path.size()) {
            ++i; // the separator before the share
            if (i < path.size() && !isSeparator(path[i])) {
                while (i < path.size() && !isSeparator(path[i]))
                    ++i;
                return i;
            }
        }
    }
    return 0;
}

} // namespace

std::string_view fileExtension(std::string_view path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        const char c = path[i - 1];
        if (isSeparator(c))
            return {};
        if (c == '.')
            return path.substr(i - 1);
    }
    return {};
}

std::string baseName(std::string_view path) {
    while (!path.empty() && isSeparator(path.back()))
        path.remove_suffix(1);
    path.remove_prefix(volumeNameLength(path));
    for (std::size_t i = path.size(); i > 0; --i)
        if (isSeparator(path[i - 1]))
            return std::string(path.substr(i));
    return std::string(path);
}

} // namespace app
