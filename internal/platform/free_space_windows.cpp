#include "platform/free_space.hpp"
#include "platform/long_path.hpp"

#include <windows.h>

namespace platform {

std::uint64_t freeSpace(const std::filesystem::path& folder, std::error_code& ec) {
    std::wstring name = longPath(folder).native();
    if (!name.empty() && name.back() != L'\\')
        name.push_back(L'\\'); // a share's root must end in a separator
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr)) {
        const DWORD error = GetLastError();
        ec = {static_cast<int>(error ? error : ERROR_GEN_FAILURE), std::system_category()};
        return 0;
    }
    ec.clear();
    return available.QuadPart; // within the user's quota, as the system counts it
}

} // namespace platform
