// The URL- and file-name-safe base64 alphabet without padding: the form in which
// keys, commitments and sealed names travel, since it survives the relay's name
// cleaning, a message field and a URL path unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2ee {

std::string toBase64Url(const std::uint8_t* bytes, std::size_t size);

// Only the canonical encoding decodes: characters of the alphabet, no padding, no
// length that no byte count gives, and unused low bits zero, so one value has one text.
std::optional<std::vector<std::uint8_t>> fromBase64Url(std::string_view text);

} // namespace e2ee
