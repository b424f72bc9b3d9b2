// libFuzzer target for the frame decoder. Each input is decoded for both
// roles, with and without a message-size limit, whole, in random pieces and
// byte by byte, and the outcomes must agree and keep the decoder's promises.
//
// Input layout: byte 0 picks the limit, bytes 1-2 seed the random pieces,
// the rest is the byte stream from the peer.
#include "check.hpp"
#include "websocket/frame.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using websocket::Decoder;
using websocket::Event;
using websocket::Opcode;
using websocket::Role;

bool sameEvent(const Event& a, const Event& b) {
    return a.kind == b.kind && a.messageType == b.messageType && a.payload == b.payload &&
           a.code == b.code && a.reason == b.reason;
}

// Checks what every single event must satisfy.
void checkEvent(const Event& e, const Decoder& d, std::size_t limit) {
    switch (e.kind) {
    case Event::Kind::needMore:
        break;
    case Event::Kind::message:
        CHECK(e.messageType == Opcode::text || e.messageType == Opcode::binary);
        CHECK(limit == 0 || e.payload.size() <= limit);
        CHECK(!d.inMessage());
        break;
    case Event::Kind::ping:
    case Event::Kind::pong:
        CHECK(e.payload.size() <= websocket::kMaxControlPayload);
        break;
    case Event::Kind::close:
        CHECK(e.code == 0 || websocket::isValidCloseCode(e.code));
        CHECK(e.code != 0 || e.reason.empty());
        CHECK(e.reason.size() <= websocket::kMaxControlPayload - 2);
        break;
    case Event::Kind::error:
        CHECK(e.code == websocket::close_code::protocol_error ||
              (e.code == websocket::close_code::too_big && limit != 0));
        CHECK(d.failed());
        break;
    }
    CHECK(limit == 0 || d.partialPayload().size() <= limit);
}

// Feeds `input` in pieces whose sizes `cut` picks; gives every event up to the
// first error, which is then asked for twice more and must not change.
template <class Cut>
std::vector<Event> decode(Role sender, std::size_t limit, std::string_view input, Cut cut) {
    Decoder d(sender, limit);
    std::vector<Event> events;
    while (!input.empty()) {
        std::string_view piece = input.substr(0, std::max<std::size_t>(1, cut(input.size())));
        input.remove_prefix(piece.size());
        for (;;) {
            Event e = d.next(piece);
            checkEvent(e, d, limit);
            if (e.kind == Event::Kind::needMore) {
                CHECK(piece.empty());
                break;
            }
            if (e.kind == Event::Kind::error) {
                for (int i = 0; i < 2; ++i) {
                    std::string_view more("\x81\x00", 2);
                    const Event again = d.next(more);
                    CHECK(sameEvent(again, e));
                    CHECK(more.size() == 2);
                }
                events.push_back(std::move(e));
                return events;
            }
            events.push_back(std::move(e));
        }
    }
    return events;
}

// Encoding a decoded message again and decoding that gives the same message.
void checkRoundTrip(const Event& message, Role sender, std::size_t frameSize) {
    std::string wire;
    websocket::appendMessage(wire, message.messageType, message.payload, frameSize,
                             sender == Role::client
                                 ? websocket::MaskSource(websocket::randomMaskKey)
                                 : websocket::MaskSource{});
    Decoder d(sender);
    std::string_view in(wire);
    const Event again = d.next(in);
    CHECK(again.kind == Event::Kind::message);
    CHECK(sameEvent(again, message));
    CHECK(in.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    static constexpr std::size_t kLimits[] = {1, 5, 125, 126, 300, 4096, 65536, 70000};
    const std::size_t limit = kLimits[data[0] % std::size(kLimits)];
    const unsigned seed = static_cast<unsigned>(data[1]) << 8 | data[2];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);

    for (const Role sender : {Role::client, Role::server}) {
        std::vector<Event> unlimited;
        for (const std::size_t max : {std::size_t{0}, limit}) {
            const auto whole = decode(sender, max, stream, [](std::size_t left) { return left; });
            const auto bytes = decode(sender, max, stream, [](std::size_t) { return 1; });
            std::mt19937 gen(seed);
            const auto pieces = decode(sender, max, stream, [&](std::size_t left) {
                return std::uniform_int_distribution<std::size_t>(1, left)(gen);
            });
            CHECK(whole.size() == bytes.size() && whole.size() == pieces.size());
            for (std::size_t i = 0; i < whole.size(); ++i) {
                CHECK(sameEvent(whole[i], bytes[i]));
                CHECK(sameEvent(whole[i], pieces[i]));
            }
            if (max == 0) {
                for (const auto& e : whole)
                    if (e.kind == Event::Kind::message)
                        checkRoundTrip(e, sender, 1 + seed % 200);
                unlimited = whole;
                continue;
            }
            // The limit changes nothing before the message it stops with 1009.
            const bool stopped = !whole.empty() && whole.back().kind == Event::Kind::error &&
                                 whole.back().code == websocket::close_code::too_big;
            const std::size_t same = stopped ? whole.size() - 1 : whole.size();
            CHECK(stopped ? unlimited.size() >= same : unlimited.size() == same);
            for (std::size_t i = 0; i < same; ++i)
                CHECK(sameEvent(whole[i], unlimited[i]));
        }
    }
    return 0;
}
