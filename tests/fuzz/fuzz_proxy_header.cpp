// libFuzzer target for the PROXY v2 header reader. Each input is the start of a
// connection from a trusted balancer. Every parse gets its bytes in a buffer of
// exactly their size, so AddressSanitizer sees any read past them; the answer
// must agree with the size the fixed part announces, name a client only when
// there is no error, and come out the same when the header is read as the
// relay reads it: 16 bytes, then the rest.
#include "check.hpp"
#include "relay/proxy_protocol.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace {

using Bytes = std::span<const std::uint8_t>;

struct Parsed {
    relay::ProxyHeaderSize announced;
    relay::ProxyHeader header;
};

// Both readers on a copy of `bytes` that ends where they end.
Parsed parse(Bytes bytes) {
    const std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
    return {relay::proxyHeaderSize(exact), relay::parseProxyHeader(exact)};
}

bool sameHeader(const relay::ProxyHeader& a, const relay::ProxyHeader& b) {
    return a.error == b.error && a.size == b.size && a.source == b.source;
}

// The client's address and port as the header's bytes give them.
void checkSource(const boost::asio::ip::tcp::endpoint& source, Bytes header) {
    const bool v4 = header[13] == 0x11;
    CHECK(v4 ? source.address().is_v4() : (header[13] == 0x21 && source.address().is_v6()));
    const std::size_t addressSize = v4 ? 4 : 16;
    const Bytes address = header.subspan(relay::kProxyFixedSize, addressSize);
    const Bytes port = header.subspan(relay::kProxyFixedSize + 2 * addressSize, 2);
    if (v4) {
        const auto ip = source.address().to_v4().to_bytes();
        CHECK(std::equal(ip.begin(), ip.end(), address.begin()));
    } else {
        const auto ip = source.address().to_v6().to_bytes();
        CHECK(std::equal(ip.begin(), ip.end(), address.begin()));
    }
    CHECK(source.port() == (port[0] << 8 | port[1]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes input(data, size);
    const auto [announced, whole] = parse(input);

    CHECK(announced.error ? announced.size == 0
                          : announced.size >= relay::kProxyFixedSize &&
                                announced.size <= relay::kProxyFixedSize + relay::kProxyMaxBody);
    CHECK(!whole.error || (whole.size == 0 && !whole.source));
    if (!whole.error) {
        CHECK(!announced.error && whole.size == announced.size && whole.size <= input.size());
        const bool local = (input[12] & 0x0F) == 0;
        CHECK(local != whole.source.has_value());
        if (whole.source)
            checkSource(*whole.source, input.first(whole.size));
    }
    if (announced.error)
        CHECK(whole.error == announced.error);
    else if (announced.size > input.size())
        CHECK(whole.error == relay::ProxyHeaderError::truncated);
    if (input.size() < relay::kProxyFixedSize)
        return 0;

    // The relay's two reads: the fixed part alone, then exactly the announced size.
    const auto fixed = parse(input.first(relay::kProxyFixedSize)).announced;
    CHECK(fixed.error == announced.error && fixed.size == announced.size);
    if (!fixed.error && fixed.size <= input.size())
        CHECK(sameHeader(parse(input.first(fixed.size)).header, whole));
    return 0;
}
