/*
 * Escapes only the key and the file name, so no byte of theirs can act as one of the separators
 * added here.
 */
#include "app/url.hpp"

#include "httptext/segment.hpp"

namespace app {

std::string downloadUrl(std::string_view endpoint, std::string_view key,
                        std::string_view fileName) {
    std::string url = "https://";
    url.append(endpoint).append("/download/");
    url.append(httptext::encodeSegment(key)).append("/").append(httptext::encodeSegment(fileName));
    return url;
}

} // namespace app
