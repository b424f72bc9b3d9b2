// HTTP's token characters and optional whitespace.
#include "httptext/header_syntax.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(TokenCharTest, isExactlyTchar) {
    // RFC 7230, 3.2.6: tchar is ALPHA, DIGIT and these; every other byte, the
    // delimiters "(),/:;<=>?@[\]{}" and DQUOTE among them, ends a token.
    const std::string tchar = "!#$%&'*+-.^_`|~0123456789"
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        EXPECT_EQ(httptext::isTokenChar(ch), tchar.find(ch) != std::string::npos) << c;
    }
}

TEST(TrimWhitespaceTest, dropsBlanksAndTabsAtEitherEndOnly) {
    const struct {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"", ""},
        {" \t ", ""},
        {"websocket", "websocket"},
        {" \tUpgrade\t ", "Upgrade"},
        {"keep-alive, Upgrade", "keep-alive, Upgrade"},
        {"a \t b", "a \t b"},
        {"\r\nvalue\r\n", "\r\nvalue\r\n"}, // line ends are no optional whitespace
        {"\vvalue\f", "\vvalue\f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(httptext::trimWhitespace(c.text), c.trimmed) << '"' << c.text << '"';
}

} // namespace
