/*
 * Checks that download links keep the endpoint as given and percent-encode key and name byte by
 * byte, each as one path segment.
 */
#include "app/url.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

// A slash in a name becomes %2F so that it can't add a segment. A segment that is just "." or ".."
// has its dots encoded, as URL handling would otherwise resolve it away.
TEST(DownloadUrlTest, joinsEndpointAndEncodedKeyAndName) {
    const struct {
        std::string endpoint, key, name, url;
    } cases[] = {
        {"relay.example.org:443", "K3y_abc-1", "report.pdf",
         "https://relay.example.org:443/download/K3y_abc-1/report.pdf"},
        {"localhost:8443", "a b", "my file?.txt#1",
         "https://localhost:8443/download/a%20b/my%20file%3F.txt%231"},
        {"127.0.0.1:443", "k%y", "100%.txt", "https://127.0.0.1:443/download/k%25y/100%25.txt"},
        {"[::1]:443", "k", "../x/y", "https://[::1]:443/download/k/..%2Fx%2Fy"},
        {"localhost:443", "k", "\xc3\xbc.txt", "https://localhost:443/download/k/%C3%BC.txt"},
        {"localhost:443", "", "", "https://localhost:443/download//"},
        {"localhost:443", "..", "..", "https://localhost:443/download/%2E%2E/%2E%2E"},
        {"localhost:443", "k", ".", "https://localhost:443/download/k/%2E"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::downloadUrl(c.endpoint, c.key, c.name), c.url) << c.name;
}

} // namespace
