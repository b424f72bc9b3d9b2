#include "relay/download_path.hpp"

#include "httptext/segment.hpp"

#include <algorithm>

namespace relay {

namespace {

constexpr std::string_view kPrefix = "/download/";

} // namespace

std::string_view targetPath(std::string_view target) {
    auto startsWithNoCase = [&](std::string_view prefix) {
        if (target.size() < prefix.size())
            return false;
        return std::equal(prefix.begin(), prefix.end(), target.begin(), [](char want, char ch) {
            if (ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch - 'A' + 'a');
            return ch == want;
        });
    };
    std::size_t start = 0;
    if (startsWithNoCase("https://"))
        start = 8;
    else if (startsWithNoCase("http://"))
        start = 7;
    else
        return target;
    // The authority ends at the path, or at a query or fragment when there is no
    // path: "https://host?/download/k/n" names "/", with a query.
    auto end = target.find_first_of("/?#", start);
    return end == std::string_view::npos || target[end] != '/' ? std::string_view("/")
                                                               : target.substr(end);
}

bool isDownloadTarget(std::string_view target) {
    return target.substr(0, kPrefix.size()) == kPrefix;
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
    DownloadPath path;
    // A key is only looked up: one that decodes to "." or ".." finds nothing, as
    // any other unknown key.
    const auto keyError = httptext::decodeSegment(rest.substr(0, slash), path.key);
    if (keyError && keyError != httptext::SegmentError::DotSegment)
        return std::nullopt;
    if (httptext::decodeSegment(rest.substr(slash + 1), path.name))
        return std::nullopt;
    return path;
}

} // namespace relay
