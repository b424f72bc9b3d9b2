#include "app/safe_file_name.hpp"

#include <algorithm>
#include <array>

namespace app {
namespace {

constexpr std::string_view fallbackName = "download";

bool inRange(unsigned char c, unsigned char low, unsigned char high) {
    return c >= low && c <= high;
}

// Length of the well-formed UTF-8 sequence at the start of text, 0 when there is none.
// Overlong forms ("\xC0\xAF" for "/"), surrogates and code points above U+10FFFF are not
// well-formed (Unicode 15, table 3-7): Windows could not convert them to UTF-16.
std::size_t sequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (inRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (inRange(lead, 0xE1, 0xEF)) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;
    } else if (inRange(lead, 0xF1, 0xF3)) {
        length = 4;
    } else {
        return 0;
    }
    if (text.size() < length || !inRange(byte(1), low, high)) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!inRange(byte(i), 0x80, 0xBF)) {
            return 0;
        }
    }
    return length;
}

bool forbidden(char c, FileNameRules rules) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/') {
        return true;
    }
    return rules == FileNameRules::windows &&
           std::string_view("\\<>:\"|?*").find(c) != std::string_view::npos;
}

std::string replaceForbidden(std::string_view offered, FileNameRules rules) {
    std::string name;
    name.reserve(offered.size());
    while (!offered.empty()) {
        const std::size_t length = sequenceLength(offered);
        if (length == 0 || (length == 1 && forbidden(offered[0], rules))) {
            name += '_';
            offered.remove_prefix(1);
        } else {
            name.append(offered.substr(0, length));
            offered.remove_prefix(length);
        }
    }
    return name;
}

// Windows drops them when it opens a path, so "a.txt." would be saved as "a.txt".
void trimTrailingDotsAndBlanks(std::string& name) {
    const auto last = name.find_last_not_of(". ");
    name.resize(last == std::string::npos ? 0 : last + 1);
}

// The longest cut of well-formed UTF-8 text at most `at` bytes long.
std::size_t characterBoundary(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
        --at;
    }
    return at;
}

// The extension stays, so the saved file still opens with the program its type calls for,
// when at least half of the length is left for the name before it: what follows a dot
// further on is part of the name, not a type.
void fitLength(std::string& name) {
    if (name.size() <= maxFileNameBytes) {
        return;
    }
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= maxFileNameBytes / 2) {
        const std::size_t stemEnd = characterBoundary(name, maxFileNameBytes - (name.size() - dot));
        name.erase(stemEnd, dot - stemEnd);
        return;
    }
    name.resize(characterBoundary(name, maxFileNameBytes));
}

// Windows opens these as devices in every folder, whatever follows the first dot, and
// also with blanks before that dot. The superscript digits count as port numbers too.
bool isDeviceName(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    stem.erase(stem.find_last_not_of(' ') + 1);
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    static constexpr std::array<std::string_view, 6> devices = {"CON", "PRN",    "AUX",
                                                                "NUL", "CONIN$", "CONOUT$"};
    if (std::find(devices.begin(), devices.end(), stem) != devices.end()) {
        return true;
    }
    if (!stem.starts_with("COM") && !stem.starts_with("LPT")) {
        return false;
    }
    const std::string_view port = std::string_view(stem).substr(3);
    return (port.size() == 1 && port[0] >= '0' && port[0] <= '9') || port == "\xC2\xB9" ||
           port == "\xC2\xB2" || port == "\xC2\xB3";
}

} // namespace

std::string safeFileName(std::string_view offered, FileNameRules rules) {
    const bool windows = rules == FileNameRules::windows;
    std::string name = replaceForbidden(offered, rules);
    if (windows) {
        trimTrailingDotsAndBlanks(name);
    }
    fitLength(name);
    if (windows) {
        trimTrailingDotsAndBlanks(name); // the cut may end on one
        if (isDeviceName(name)) {
            // The front of the name survives any cut, so the "_" keeps it from the devices.
            name.insert(0, 1, '_');
            fitLength(name);
            trimTrailingDotsAndBlanks(name);
        }
    }
    if (name.empty() || name == "." || name == "..") {
        return std::string(fallbackName);
    }
    return name;
}

} // namespace app
