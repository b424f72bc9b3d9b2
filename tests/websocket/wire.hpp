// Frames as bytes, for tests: a builder that can write any header (broken ones
// included) and a parser that splits bytes into frames. Both are written apart
// from the codec under test, so that they check it rather than repeat it.
#pragma once

#include "websocket/frame.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wstest {

// One frame as seen on the wire; `payload` is already unmasked.
struct WireFrame {
    bool fin = false;
    std::uint8_t rsv = 0; // the three reserved bits, as 0..7
    std::uint8_t opcode = 0;
    bool masked = false;
    websocket::MaskKey key{};
    std::string payload;
};

// The first byte of a frame: FIN, reserved bits and opcode.
constexpr std::uint8_t firstByte(bool fin, std::uint8_t opcode, std::uint8_t rsv = 0) {
    return static_cast<std::uint8_t>((fin ? 0x80 : 0) | (rsv << 4) | (opcode & 0x0F));
}

// A frame with the shortest length encoding, masked when `key` is given.
std::string rawFrame(std::uint8_t first, std::string_view payload,
                     std::optional<websocket::MaskKey> key = std::nullopt);

// A frame whose length field is written with exactly `lengthBytes` (0, 2 or 8)
// extra bytes holding `length`, followed by `payload` as is (unmasked).
std::string rawFrameWithLength(std::uint8_t first, int lengthBytes, std::uint64_t length,
                               std::string_view payload, bool maskBit = false);

// The number of bytes the frame at the front of `bytes` takes, or nullopt when
// its header or payload is not all there yet.
std::optional<std::size_t> frameSize(std::string_view bytes);

// Splits `bytes` into whole frames; nullopt when bytes are left over.
std::optional<std::vector<WireFrame>> parseFrames(std::string_view bytes);

// Parses exactly one whole frame.
WireFrame parseFrame(std::string_view bytes);

} // namespace wstest
