/*
 * Asks the shell for the profile folder and copies the answer into a path.
 */
#include "platform/home_folder.hpp"

#include <memory>
#include <shlobj.h>
#include <windows.h>

namespace platform {

std::filesystem::path homeFolder() {
    PWSTR path = nullptr;
    const HRESULT rc = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path);
    // The caller must free the string with CoTaskMemFree whether or not the call succeeded, so it
    // is owned before rc is checked.
    std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(path, &CoTaskMemFree);
    return SUCCEEDED(rc) && path ? std::filesystem::path(path) : std::filesystem::path();
}

} // namespace platform
