#include "platform/long_path.hpp"

#include <string>
#include <vector>

namespace platform {

namespace {

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool isDriveLetter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// The components of `rest` with "." dropped and ".." taking the one before it away;
// the first `fixed` components (a share's server and name) stay whatever follows.
std::vector<std::wstring> resolvedComponents(const std::wstring& rest, std::size_t fixed) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find_first_of(L"\\/", start);
        if (end == std::wstring::npos)
            end = rest.size();
        std::wstring part = rest.substr(start, end - start);
        start = end + 1;
        if (part.empty() || (part == L"." && parts.size() >= fixed))
            continue;
        if (part == L".." && parts.size() >= fixed) {
            if (parts.size() > fixed)
                parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

} // namespace

std::filesystem::path longPath(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    if (text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\"))
        return path;

    std::wstring prefix;
    std::wstring rest;
    std::size_t fixed = 0;
    if (text.size() >= 3 && isDriveLetter(text[0]) && text[1] == L':' && isSeparator(text[2])) {
        prefix = L"\\\\?\\" + text.substr(0, 2);
        rest = text.substr(3);
    } else if (text.size() > 2 && isSeparator(text[0]) && isSeparator(text[1]) &&
               !isSeparator(text[2])) {
        prefix = L"\\\\?\\UNC";
        rest = text.substr(2);
        fixed = 2; // the server and the share
    } else {
        return path; // relative to something this call does not know
    }

    std::wstring result = prefix;
    const auto parts = resolvedComponents(rest, fixed);
    for (const auto& part : parts)
        result += L"\\" + part;
    if (parts.empty() || isSeparator(text.back()))
        result += L"\\"; // a drive's root, or a folder named with its separator
    return result;
}

} // namespace platform
