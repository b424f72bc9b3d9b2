// libFuzzer target for the JSON log's strings. Each input is text a client chose.
// Its JSON literal must parse (by an independent parser) as one string on one
// line; where no byte had to be replaced, it must read back as the input itself.
// A clipped text is a prefix of the input within three bytes of the limit.
#include "check.hpp"
#include "relay/json_text.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string out;
    relay::appendJsonString(out, input);
    for (unsigned char c : out)
        CHECK(c >= 0x20);
    const auto parsed = nlohmann::json::parse(out, nullptr, false);
    CHECK(!parsed.is_discarded() && parsed.is_string());
    if (out.find("\\ufffd") == std::string::npos)
        CHECK(parsed.get<std::string>() == input);

    const std::size_t limit = size == 0 ? 0 : data[0] % 80;
    bool cut = false;
    const auto kept = relay::clipText(input, limit, cut);
    CHECK(cut == (input.size() > limit));
    CHECK(input.starts_with(kept));
    CHECK(cut ? kept.size() <= limit && kept.size() + 3 >= limit : kept.size() == input.size());
    return 0;
}
