// The system's media types on Windows: the "Content Type" of each extension key of the
// registry's classes root, read once, on top of the built-in table.
#include "app/media_types.hpp"

#include <iterator>
#include <windows.h>

namespace app {

namespace {

std::string toUtf8(const wchar_t* text, int length) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// Every key of the classes root named like an extension, with its "Content Type".
void readRegistry(MediaTypes& table) {
    wchar_t name[256];
    for (DWORD index = 0;; ++index) {
        DWORD length = static_cast<DWORD>(std::size(name));
        const LONG rc = RegEnumKeyExW(HKEY_CLASSES_ROOT, index, name, &length, nullptr, nullptr,
                                      nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            return;
        if (rc != ERROR_SUCCESS || length < 2 || name[0] != L'.')
            continue;
        HKEY key;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, name, 0, KEY_READ, &key) != ERROR_SUCCESS)
            continue;
        wchar_t value[256];
        DWORD type = 0;
        DWORD bytes = sizeof value;
        const LONG got = RegQueryValueExW(key, L"Content Type", nullptr, &type,
                                          reinterpret_cast<BYTE*>(value), &bytes);
        RegCloseKey(key);
        if (got != ERROR_SUCCESS || type != REG_SZ)
            continue;
        int chars = static_cast<int>(bytes / sizeof(wchar_t));
        while (chars > 0 && value[chars - 1] == L'\0')
            --chars;
        table.addSystemEntry(toUtf8(name, static_cast<int>(length)), toUtf8(value, chars));
    }
}

} // namespace

const MediaTypes& MediaTypes::system() {
    static const MediaTypes table = [] {
        MediaTypes t;
        readRegistry(t);
        return t;
    }();
    return table;
}

} // namespace app
