/*
 * Builds and takes apart WebSocket frames byte by byte, keeping no state between calls. rawFrame
 * picks the length form, lets rawFrameWithLength write the header, then appends key and payload
 * itself. In the other direction readHeader decodes the lengths for both frameSize and parseFrame.
 * parseFrame does no bounds check of its own, so frameSize must have accepted the bytes first, as
 * parseFrames ensures.
 */
#include "wire.hpp"

namespace wstest {

std::string rawFrame(std::uint8_t first, std::string_view payload,
                     std::optional<websocket::MaskKey> key) {
    const std::uint64_t n = payload.size();
    // 125 bytes need no extra length bytes, 126 need 2 and 65536 need 8.
    const int lengthBytes = n < 126 ? 0 : n <= 0xFFFF ? 2 : 8;
    // The payload is left empty here because the key has to sit between header and payload.
    std::string out = rawFrameWithLength(first, lengthBytes, n, {}, key.has_value());
    if (key) {
        out.append(reinterpret_cast<const char*>(key->data()), 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            out.push_back(static_cast<char>(payload[i] ^ (*key)[i % 4]));
    } else {
        out.append(payload);
    }
    return out;
}

std::string rawFrameWithLength(std::uint8_t first, int lengthBytes, std::uint64_t length,
                               std::string_view payload, bool maskBit) {
    std::string out;
    out.push_back(static_cast<char>(first));
    const std::uint8_t len7 = lengthBytes == 0   ? static_cast<std::uint8_t>(length)
                              : lengthBytes == 2 ? 126
                                                 : 127;
    out.push_back(static_cast<char>((maskBit ? 0x80 : 0) | len7));
    // Most significant byte first: 300 in two bytes goes out as 0x01 0x2C.
    for (int i = lengthBytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    out.append(payload);
    return out;
}

namespace {

struct Header {
    std::size_t headerSize = 0;
    std::uint64_t payloadSize = 0;
};

// headerSize counts the mask key even if its bytes have not arrived; frameSize checks for that.
std::optional<Header> readHeader(std::string_view b) {
    if (b.size() < 2)
        return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
    Header h;
    h.headerSize = 2;
    const std::uint8_t len7 = byte(1) & 0x7F;
    int extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    if (b.size() < 2u + static_cast<std::size_t>(extra))
        return std::nullopt;
    h.payloadSize = extra == 0 ? len7 : 0;
    for (int i = 0; i < extra; ++i)
        h.payloadSize = (h.payloadSize << 8) | byte(2 + static_cast<std::size_t>(i));
    // A masked frame of 300 bytes has a header of 2 + 2 + 4 = 8.
    h.headerSize += static_cast<std::size_t>(extra) + ((byte(1) & 0x80) ? 4 : 0);
    return h;
}

} // namespace

std::optional<std::size_t> frameSize(std::string_view bytes) {
    const auto h = readHeader(bytes);
    // Subtracting after the header check cannot wrap, whereas adding a huge announced length to
    // headerSize could.
    if (!h || bytes.size() < h->headerSize || bytes.size() - h->headerSize < h->payloadSize)
        return std::nullopt;
    return h->headerSize + static_cast<std::size_t>(h->payloadSize);
}

WireFrame parseFrame(std::string_view bytes) {
    const auto h = readHeader(bytes);
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    WireFrame f;
    f.fin = byte(0) & 0x80;
    f.rsv = static_cast<std::uint8_t>((byte(0) >> 4) & 0x07);
    f.opcode = byte(0) & 0x0F;
    f.masked = byte(1) & 0x80;
    if (f.masked)
        for (std::size_t i = 0; i < 4; ++i)
            f.key[i] = byte(h->headerSize - 4 + i);
    f.payload = std::string(bytes.substr(h->headerSize, static_cast<std::size_t>(h->payloadSize)));
    if (f.masked)
        for (std::size_t i = 0; i < f.payload.size(); ++i)
            f.payload[i] = static_cast<char>(f.payload[i] ^ f.key[i % 4]);
    return f;
}

std::optional<std::vector<WireFrame>> parseFrames(std::string_view bytes) {
    std::vector<WireFrame> frames;
    while (!bytes.empty()) {
        // One incomplete frame discards those already parsed; empty input gives an empty vector.
        const auto size = frameSize(bytes);
        if (!size)
            return std::nullopt;
        frames.push_back(parseFrame(bytes.substr(0, *size)));
        bytes.remove_prefix(*size);
    }
    return frames;
}

} // namespace wstest
