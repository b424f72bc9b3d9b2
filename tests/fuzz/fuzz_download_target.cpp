// libFuzzer target for the request target as the relay routes it. Each input is
// a target from a request line. Its path must be the target's own tail, cut after
// a scheme and authority only; a download path that parses must give the one key
// and one name its two segments decode to, neither of which can reach past them,
// and the URL the client builds from that key and name must parse back to both.
#include "check.hpp"
#include "httptext/segment.hpp"
#include "relay/download_path.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kPrefix = "/download/";

bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
    return text.size() >= lowerPrefix.size() &&
           std::equal(lowerPrefix.begin(), lowerPrefix.end(), text.begin(), [](char want, char ch) {
               return want == (ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
           });
}

// A target without "http://" or "https://" is its own path. From one with them
// the scheme and the authority are cut, and the authority ends at the first "/",
// "?" or "#".
void checkPath(std::string_view path, std::string_view target) {
    CHECK(relay::targetPath(path) == path);
    std::size_t schemeSize = 0;
    if (startsWithNoCase(target, "https://"))
        schemeSize = 8;
    else if (startsWithNoCase(target, "http://"))
        schemeSize = 7;
    if (schemeSize == 0) {
        CHECK(path.data() == target.data() && path.size() == target.size());
        return;
    }
    const auto authorityEnd = target.find_first_of("/?#", schemeSize);
    if (fuzz::isTailOf(path, target))
        CHECK(authorityEnd == target.size() - path.size() && path.front() == '/');
    else
        CHECK(path == "/" &&
              (authorityEnd == std::string_view::npos || target[authorityEnd] != '/'));
}

// The bytes `encoded` stands for: each "%XX" one byte, every other byte itself.
void checkDecodedFrom(const std::string& decoded, std::string_view encoded) {
    const auto escapes = static_cast<std::size_t>(std::count(encoded.begin(), encoded.end(), '%'));
    CHECK(decoded.size() == encoded.size() - 2 * escapes);
    CHECK(escapes != 0 || decoded == encoded);
    CHECK(!decoded.empty() && decoded.find('/') == std::string::npos &&
          decoded.find('\0') == std::string::npos);
}

void checkDownload(std::string_view path) {
    const auto parsed = relay::parseDownloadTarget(path);
    if (!parsed)
        return;
    CHECK(relay::isDownloadTarget(path) && path.starts_with(kPrefix));
    const std::string_view segments = path.substr(kPrefix.size());
    CHECK(segments.find_first_of("?#") == std::string_view::npos);
    const auto slash = segments.find('/');
    CHECK(slash != std::string_view::npos &&
          segments.find('/', slash + 1) == std::string_view::npos);
    checkDecodedFrom(parsed->key, segments.substr(0, slash));
    checkDecodedFrom(parsed->name, segments.substr(slash + 1));
    CHECK(parsed->name != "." && parsed->name != "..");

    const std::string built = std::string(kPrefix) + httptext::encodeSegment(parsed->key) + "/" +
                              httptext::encodeSegment(parsed->name);
    const auto again = relay::parseDownloadTarget(built);
    CHECK(again && again->key == parsed->key && again->name == parsed->name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const std::string_view path = relay::targetPath(target);
    checkPath(path, target);
    // The relay routes by the path and parses that path alone.
    checkDownload(path);
    return 0;
}
