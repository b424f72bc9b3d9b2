/*
 * Asks the shell for the folder and returns it only if it is a directory.
 */
#include "platform/downloads_folder.hpp"

#include <memory>
#include <shlobj.h>
#include <windows.h>

namespace platform {

std::filesystem::path downloadsFolder() {
    PWSTR path = nullptr;
    const HRESULT rc = SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path);
    // The buffer must be freed with CoTaskMemFree on every path, also after a failed call.
    std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(path, &CoTaskMemFree);
    if (FAILED(rc) || !path) {
        return {};
    }
    std::filesystem::path folder(path);
    std::error_code ec;
    return std::filesystem::is_directory(folder, ec) ? folder : std::filesystem::path();
}

} // namespace platform
