// The download URL of an offered file. The key and the file name come from the
// relay and may hold any byte; each travels as one path segment encoded with
// httptext::encodeSegment, and the relay takes them apart with the same
// library's decodeSegment (relay/download_path.cpp).
#pragma once

#include <string>
#include <string_view>

namespace app {

// "https://" + endpoint + "/download/" + encodeSegment(key) + "/" +
// encodeSegment(fileName). The endpoint is host:port, taken as it is.
std::string downloadUrl(std::string_view endpoint, std::string_view key, std::string_view fileName);

} // namespace app
