// A download is always an attachment, under a name every reader can take.
#include "relay/content_disposition.hpp"

#include <gtest/gtest.h>

namespace {

// In the plain name each byte that is not ASCII becomes one underscore: Ü and ï take two bytes
// each, so Ünï gives __n__. Quotes, backslashes and percent signs are replaced too, while the
// starred form keeps them as percent escapes.
TEST(RelayContentDisposition, namesTheFileInAsciiAndInExactUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
        {"my report #1.txt",
         "attachment; filename=\"my report #1.txt\"; filename*=UTF-8''my%20report%20#1.txt"},
        {"Ünï.txt", "attachment; filename=\"__n__.txt\"; filename*=UTF-8''%C3%9Cn%C3%AF.txt"},
        {"say \"hi\"\\.html",
         "attachment; filename=\"say _hi__.html\"; filename*=UTF-8''say%20%22hi%22%5C.html"},
        {"100%;a=b,c'd.svg",
         "attachment; filename=\"100_;a=b,c'd.svg\"; filename*=UTF-8''100%25%3Ba%3Db%2Cc%27d.svg"},
    };
    for (const auto& [name, header] : cases)
        EXPECT_EQ(relay::contentDisposition(name), header) << name;
}

} // namespace
