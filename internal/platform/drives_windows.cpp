#include "platform/drives.hpp"

#include <string>
#include <windows.h>

namespace platform {

std::vector<std::filesystem::path> drives() {
    // "C:\", NUL, "D:\", NUL, ..., NUL: at most 26 letters of four characters each and the
    // final NUL. The call returns the length without that final NUL, or, when the buffer
    // is too small, the size it would need.
    std::wstring buffer(26 * 4 + 1, L'\0');
    const DWORD length = GetLogicalDriveStringsW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0 || length >= buffer.size()) {
        return {};
    }
    buffer.resize(length);
    std::vector<std::filesystem::path> roots;
    for (std::size_t start = 0; start < buffer.size();) {
        auto end = buffer.find(L'\0', start);
        if (end == std::wstring::npos) {
            end = buffer.size();
        }
        if (end > start) {
            roots.emplace_back(buffer.substr(start, end - start));
        }
        start = end + 1;
    }
    return roots;
}

} // namespace platform
