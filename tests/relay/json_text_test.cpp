// JSON strings for the log: whatever bytes a client sends, one valid string.
#include "relay/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Each input is compared with the exact text expected, then parsed by a second JSON
// implementation, so a wrong entry in the table can't pass as valid output.
TEST(JsonText, escapesWhatWouldBreakTheStringOrTheLine) {
    // Input first, then the literal with its quotes. The NUL case passes its length, 8, because a
    // string built from the bare literal would end at "nul".
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"two\nlines\r\n", R"("two\nlines\r\n")"},
        {"tab\there", R"("tab\there")"},
        {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
        {"\x1b[31mred\x7f", R"("\u001b[31mred\u007f")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
        // Not UTF-8: each bad byte one U+FFFD.
        {"\xff\xfe", R"("\ufffd\ufffd")"},
        {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
        {"over\xc0\xaf", R"("over\ufffd\ufffd")"}, // overlong "/"
        {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
        {"past\xf4\x90\x80\x80", R"("past\ufffd\ufffd\ufffd\ufffd")"}, // above U+10FFFF
        {"lone\x80tail", R"("lone\ufffdtail")"},
    };
    for (const auto& [in, expected] : cases) {
        SCOPED_TRACE(expected);
        std::string out;
        relay::appendJsonString(out, in);
        EXPECT_EQ(out, expected);
        // The parser also rejects raw control characters and malformed UTF-8.
        EXPECT_TRUE(nlohmann::json::accept(out)) << out;
    }
}

TEST(JsonText, clipsWithoutSplittingACharacter) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string kept;
        bool cut;
    };
    // Limits count bytes, not characters. In "ab\xc3\xa9z" the é fills bytes 2 and 3, so a limit
    // of 3 falls inside it and only 2 bytes stay; the emoji fills bytes 1 to 4, so 5 is the first
    // limit that keeps it.
    const Case cases[] = {
        {"short", 64, "short", false},
        {"exactly", 7, "exactly", false},
        {"abcdef", 3, "abc", true},
        {"ab\xc3\xa9z", 3, "ab", true},       // é would be split
        {"a\xf0\x9f\x98\x80z", 4, "a", true}, // the emoji would be split
        {"a\xf0\x9f\x98\x80z", 5, "a\xf0\x9f\x98\x80", true},
        {"\x80\x80\x80\x80\x80", 2, "\x80\x80", true}, // no character to keep whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " at " + std::to_string(c.limit));
        // Fresh for each case, so a true from the previous one can't carry over.
        bool cut = false;
        EXPECT_EQ(relay::clipText(c.text, c.limit, cut), c.kept);
        EXPECT_EQ(cut, c.cut);
    }
}

} // namespace
