// The PROXY protocol v2 header: the shapes a balancer sends, and every way a
// header can be wrong.
#include "relay/proxy_protocol.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using relay::ProxyHeaderError;
using Bytes = std::vector<std::uint8_t>;

// These 12 bytes and the four that header() adds make up the 16-byte fixed part
// (relay::kProxyFixedSize).
const Bytes kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A header: signature, version/command, family/transport, length, body.
Bytes header(std::uint8_t versionCommand, std::uint8_t family, const Bytes& body,
             std::size_t length = SIZE_MAX) {
    // SIZE_MAX stands for "the real size of the body". Any other value is written as it is, which
    // lets a test announce more bytes than it supplies.
    if (length == SIZE_MAX)
        length = body.size();
    Bytes b = kSignature;
    b.push_back(versionCommand);
    b.push_back(family);
    // The length goes out high byte first: 513 is 0x0201 and becomes 0x02, 0x01.
    b.push_back(static_cast<std::uint8_t>(length >> 8));
    b.push_back(static_cast<std::uint8_t>(length & 0xFF));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// `a` is taken by value, so the shared constants stay unchanged when cases join them.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 192.0.2.7:51234 -> 10.0.0.1:443
const Bytes kIpv4 = {192, 0, 2, 7, 10, 0, 0, 1, 0xC8, 0x22, 0x01, 0xBB};
// [2001:db8::7]:4242 -> [2001:db8::1]:443
const Bytes kIpv6 = {0x20, 0x01, 0x0D, 0xB8, 0,    0,    0,    0,    0,    0,    0,    0,
                     0,    0,    0,    0x07, 0x20, 0x01, 0x0D, 0xB8, 0,    0,    0,    0,
                     0,    0,    0,    0,    0,    0,    0,    0x01, 0x10, 0x92, 0x01, 0xBB};
// An SSL TLV (type 0x20) with a version sub-TLV, then a NOOP TLV (0x04).
const Bytes kTlvs = {0x20, 0x00, 0x0B, 0x01, 0,    0,    0,    0, 0x21, 0x00,
                     0x03, 'T',  'L',  'S',  0x04, 0x00, 0x02, 0, 0};
// What a TLS client sends first; it must be left alone.
const Bytes kClientHello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};

TEST(ProxyHeader, readsTheClientOfGoodHeaders) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t size;   // the header alone
        const char* source; // empty for LOCAL
    };
    // Expected sizes are the 16 fixed bytes plus the body: 16 + 12 = 28 for IPv4, 16 + 36 = 52 for
    // IPv6, and 19 more with the TLVs (47 and 71). The unix case has 216 address bytes, giving
    // 232. The largest body is 12 + 500 = 512 bytes, giving 528. In "TLS behind" the size stays 28
    // although 34 bytes are passed, so the caller knows where the client's own data begins.
    const Case cases[] = {
        {"IPv4", header(0x21, 0x11, kIpv4), 28, "192.0.2.7:51234"},
        {"IPv6", header(0x21, 0x21, kIpv6), 52, "[2001:db8::7]:4242"},
        {"IPv4 with TLVs", header(0x21, 0x11, kIpv4 + kTlvs), 47, "192.0.2.7:51234"},
        {"IPv6 with TLVs", header(0x21, 0x21, kIpv6 + kTlvs), 71, "[2001:db8::7]:4242"},
        {"LOCAL, no addresses", header(0x20, 0x00, {}), 16, ""},
        {"LOCAL with addresses", header(0x20, 0x11, kIpv4), 28, ""},
        {"LOCAL over a unix socket", header(0x20, 0x31, Bytes(216, 0)), 232, ""},
        {"TLS behind", header(0x21, 0x11, kIpv4) + kClientHello, 28, "192.0.2.7:51234"},
        {"the largest body", header(0x21, 0x11, kIpv4 + Bytes(500, 0)), 528, "192.0.2.7:51234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is asked for twice, from the fixed part and from the full parse, because a
        // reader uses the first to decide how much to read and the two must agree.
        const auto size = relay::proxyHeaderSize(c.bytes);
        EXPECT_FALSE(size.error) << size.error.message();
        EXPECT_EQ(size.size, c.size);
        const auto h = relay::parseProxyHeader(c.bytes);
        ASSERT_FALSE(h.error) << h.error.message();
        EXPECT_EQ(h.size, c.size);
        // A LOCAL header gives no source even when it carries well-formed addresses, as in "LOCAL
        // with addresses"; whatever is in its body is only skipped.
        if (std::string(c.source).empty()) {
            EXPECT_FALSE(h.source);
            continue;
        }
        ASSERT_TRUE(h.source);
        // The brackets keep an IPv6 address apart from the port, in the form the cases are written
        // in.
        std::string shown = h.source->address().is_v6()
                                ? "[" + h.source->address().to_string() + "]"
                                : h.source->address().to_string();
        EXPECT_EQ(shown + ":" + std::to_string(h.source->port()), c.source);
    }
}

TEST(ProxyHeader, refusesEveryMalformedShape) {
    Bytes badSignature = header(0x21, 0x11, kIpv4);
    // Changes one byte in the middle (0x0A before), so a check of just the first few bytes would
    // not be enough to pass.
    badSignature[6] = 0x0B;
    struct Case {
        const char* name;
        Bytes bytes;
        ProxyHeaderError error;
    };
    // The cases also fix which error wins. Six bytes of "PROXY " are already text_form, not
    // truncated. A length of 65535 is too_long although only 12 bytes follow, so the cap is
    // checked before the body is awaited. An IPv4 body of 11 bytes whose length also says 11 is
    // complete but too small, hence short_address; 12 bytes under a length of 31 are truncated.
    // The cap is passed at 12 + 501 = 513.
    const Case cases[] = {
        {"text form", Bytes{'P', 'R', 'O', 'X', 'Y', ' ', 'T', 'C', 'P',  '4',
                            ' ', '1', '.', '2', '.', '3', '.', '4', '\r', '\n'},
         ProxyHeaderError::text_form},
        {"text form, short", Bytes{'P', 'R', 'O', 'X', 'Y', ' '}, ProxyHeaderError::text_form},
        {"TLS without a header", kClientHello + Bytes(20, 0), ProxyHeaderError::bad_signature},
        {"one signature byte wrong", badSignature, ProxyHeaderError::bad_signature},
        {"version 1 in binary", header(0x11, 0x11, kIpv4), ProxyHeaderError::bad_version},
        {"version 3", header(0x31, 0x11, kIpv4), ProxyHeaderError::bad_version},
        {"unknown command", header(0x22, 0x11, kIpv4), ProxyHeaderError::bad_command},
        {"PROXY with no family", header(0x21, 0x00, {}), ProxyHeaderError::unsupported_address},
        {"UDP over IPv4", header(0x21, 0x12, kIpv4), ProxyHeaderError::unsupported_address},
        {"UDP over IPv6", header(0x21, 0x22, kIpv6), ProxyHeaderError::unsupported_address},
        {"unix stream", header(0x21, 0x31, Bytes(216, 0)), ProxyHeaderError::unsupported_address},
        {"IPv4 family, TCP unset", header(0x21, 0x10, kIpv4),
         ProxyHeaderError::unsupported_address},
        {"unknown family", header(0x21, 0x41, kIpv4), ProxyHeaderError::unsupported_address},
        {"over the cap", header(0x21, 0x11, kIpv4 + Bytes(501, 0)), ProxyHeaderError::too_long},
        {"length says 65535", header(0x21, 0x11, kIpv4, 0xFFFF), ProxyHeaderError::too_long},
        {"IPv4 addresses cut", header(0x21, 0x11, Bytes(kIpv4.begin(), kIpv4.end() - 1)),
         ProxyHeaderError::short_address},
        {"IPv6 length of IPv4", header(0x21, 0x21, kIpv4), ProxyHeaderError::short_address},
        {"first 16 bytes cut", Bytes(kSignature.begin(), kSignature.end()),
         ProxyHeaderError::truncated},
        {"body cut", header(0x21, 0x11, kIpv4, 12 + 19), ProxyHeaderError::truncated},
        {"empty", Bytes{}, ProxyHeaderError::truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto h = relay::parseProxyHeader(c.bytes);
        EXPECT_EQ(h.error, c.error) << h.error.message();
        // No source may leak out of a refused header, even where the address bytes are well
        // formed, as in the version and command cases.
        EXPECT_FALSE(h.source);
        EXPECT_FALSE(h.error.message().empty());
    }
}

// What a reader of the first 16 bytes learns before reading on: the errors that
// need no more bytes come at once, and a good start says exactly how many follow.
TEST(ProxyHeader, theFixedPartAloneGivesTheSizeOrTheError) {
    struct Case {
        const char* name;
        Bytes fixed;
        // Held as std::error_code and not as the enum, so that `{}` can stand for success.
        std::error_code error;
        std::size_t size;
    };
    const Bytes ipv4 = header(0x21, 0x11, kIpv4);
    // The cap from both sides: a length of 512 is accepted and gives 16 + 512 = 528, while 513 is
    // refused. Neither case supplies a body, so the answer has to come from the length field
    // alone.
    const Case cases[] = {
        {"IPv4", Bytes(ipv4.begin(), ipv4.begin() + 16), {}, 28},
        {"body of 512", header(0x21, 0x11, {}, 512), {}, 528},
        {"body of 513", header(0x21, 0x11, {}, 513), ProxyHeaderError::too_long, 0},
        {"text form",
         Bytes{'P', 'R', 'O', 'X', 'Y', ' ', 'T', 'C', 'P', '6', ' ', ':', ':', '1', ' ', ':'},
         ProxyHeaderError::text_form, 0},
        {"TLS", kClientHello + Bytes(10, 0), ProxyHeaderError::bad_signature, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards the table itself: an entry of another length would no longer test the fixed part
        // alone.
        ASSERT_EQ(c.fixed.size(), relay::kProxyFixedSize);
        const auto size = relay::proxyHeaderSize(c.fixed);
        EXPECT_EQ(size.error, c.error);
        // With an error the size is 0, so it cannot be mistaken for a number of bytes to read.
        EXPECT_EQ(size.size, c.size);
    }
}

} // namespace
