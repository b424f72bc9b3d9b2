// The download URL's path as the relay takes it apart.
#include "relay/download_path.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// Checks from tables of literals how a request target is taken apart, with no relay running.
// parseDownloadTarget must give back one decoded key and one decoded name or nothing at all, and
// targetPath must reduce an absolute-form target to the path that such parsing starts from.
TEST(RelayDownloadPath, decodesKeyAndName) {
    // Escapes count in either hex case, so %C3%9C%c3%bc gives four bytes, two UTF-8 letters.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"/download/00ff/a.txt", "00ff", "a.txt"},
        {"/download/k/my%20report%20%231.txt", "k", "my report #1.txt"},
        {"/download/k/%C3%9C%c3%bc", "k", "\xC3\x9C\xC3\xBC"},
        {"/download/k/a%3Fb", "k", "a?b"},
        {"/download/k/100%25", "k", "100%"},
        {"/download/k/...", "k", "..."},
        {"/download/%2E%2E/a", "..", "a"}, // looked up, and found by no one
    };
    for (const auto& [target, key, name] : cases) {
        SCOPED_TRACE(target);
        auto p = relay::parseDownloadTarget(target);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->key, key);
        EXPECT_EQ(p->name, name);
    }
}

TEST(RelayDownloadPath, refusesAnythingButOneKeyAndOneName) {
    // The dot names are refused escaped as well as plain, and so are an escaped slash and an
    // escaped NUL: %2E%2E would become "..", which a check of the raw text alone would miss.
    const std::string cases[] = {
        "/download/",
        "/download/k",
        "/download/k/",
        "/download//a",
        "/download/k/a/b",
        "/download/k/a%2Fb",
        "/download/k/a%00b",
        "/download/k/%",
        "/download/k/%4",
        "/download/k/%zz",
        "/download/k/..",
        "/download/k/.",
        "/download/k/%2E%2E",
        "/download/k/a?x=1",
        "/download/k/a#frag",
        "/downloads/k/a",
        "/ws",
    };
    for (const auto& target : cases)
        EXPECT_FALSE(relay::parseDownloadTarget(target)) << target;
}

TEST(RelayDownloadPath, absoluteFormTargetsGiveTheirPath) {
    // A query stays attached when there is a path, so parseDownloadTarget still gets to refuse it.
    const std::pair<std::string, std::string> cases[] = {
        {"/download/k/n", "/download/k/n"},
        {"https://relay.example:443/download/k/n", "/download/k/n"},
        {"HTTPS://relay.example/ws", "/ws"},
        {"http://relay.example/download/k/n?x", "/download/k/n?x"},
        {"https://relay.example", "/"},
        {"https://relay.example?/download/k/n", "/"}, // a query, not a path
        {"http://relay.example#/ws", "/"},
        {"ftp://relay.example/x", "ftp://relay.example/x"},
        {"*", "*"},
    };
    for (const auto& [target, path] : cases)
        EXPECT_EQ(relay::targetPath(target), path) << target;
}

} // namespace
