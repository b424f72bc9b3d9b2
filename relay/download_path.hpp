// The download URL's path: "/download/<key>/<name>", each segment percent-
// decoded by httptext::decodeSegment. Anything else (more or fewer segments, a
// bad escape, a decoded "/" or NUL, an empty segment, a name "." or "..", a
// query) is refused, so no request can reach past the one key and name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay {

struct DownloadPath {
    std::string key;
    std::string name;
};

// The path of a request target: an absolute-form target
// ("https://host/download/...", RFC 9112 3.2.2) without its scheme and
// authority; an origin-form one as it is.
std::string_view targetPath(std::string_view target);

// Whether the request target is meant for the download handler at all.
bool isDownloadTarget(std::string_view target);

std::optional<DownloadPath> parseDownloadTarget(std::string_view target);

} // namespace relay
