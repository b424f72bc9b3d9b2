#include "relay/download_path.hpp"

namespace relay {

namespace {

constexpr std::string_view kPrefix = "/download/";

int hexValue(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

} // namespace

std::string_view targetPath(std::string_view target) {
    auto startsWithNoCase = [&](std::string_view prefix) {
        if (target.size() < prefix.size())
            return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char ch = target[i];
            if (ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch - 'A' + 'a');
            if (ch != prefix[i])
                return false;
        }
        return true;
    };
    std::size_t start = 0;
    if (startsWithNoCase("https://"))
        start = 8;
    else if (startsWithNoCase("http://"))
        start = 7;
    else
        return target;
    auto slash = target.find('/', start);
    return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
}

bool isDownloadTarget(std::string_view target) {
    return target.substr(0, kPrefix.size()) == kPrefix;
}

std::optional<std::string> decodeSegment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        char ch = segment[i];
        if (ch == '%') {
            if (i + 2 >= segment.size())
                return std::nullopt;
            int hi = hexValue(segment[i + 1]);
            int lo = hexValue(segment[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            ch = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (ch == '/' || ch == '\0')
            return std::nullopt;
        out.push_back(ch);
    }
    return out;
}

std::optional<DownloadPath> parseDownloadTarget(std::string_view target) {
    if (!isDownloadTarget(target))
        return std::nullopt;
    std::string_view rest = target.substr(kPrefix.size());
    // A query or fragment has no meaning here; '?' in a name arrives encoded.
    if (rest.find_first_of("?#") != std::string_view::npos)
        return std::nullopt;
    auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto key = decodeSegment(rest.substr(0, slash));
    auto name = decodeSegment(rest.substr(slash + 1));
    if (!key || !name || key->empty() || name->empty())
        return std::nullopt;
    if (*name == "." || *name == "..")
        return std::nullopt;
    return DownloadPath{std::move(*key), std::move(*name)};
}

} // namespace relay
