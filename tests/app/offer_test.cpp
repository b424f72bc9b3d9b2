// File names, extensions and media types of offered files.
#include "app/file_name.hpp"
#include "app/media_types.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

// Both functions take the whole path and look only at its last element, so the dot in
// "release.old" gives "readme" no extension. The extension starts at the last dot and includes it:
// "archive.tar.gz" gives ".gz", "name." gives "." and ".profile" is all extension. Slash,
// backslash and a drive's colon each end what comes before the name. A trailing slash is dropped,
// so "folder/" gives "folder", while a bare server and share is a root and has no name.
TEST(FileName, takesTheLastElementByTheWindowsRules) {
    const struct {
        const char* path;
        const char* name;
        const char* extension;
    } cases[] = {
        {"/home/ana/report.PDF", "report.PDF", ".PDF"},
        {"/home/ana/archive.tar.gz", "archive.tar.gz", ".gz"},
        {"/src/Makefile", "Makefile", ""},
        {"/home/ana/.profile", ".profile", ".profile"},
        {"/tmp/name.", "name.", "."},
        {"/opt/release.old/readme", "readme", ""},
        {"C:\\Users\\ana\\my report.txt", "my report.txt", ".txt"},
        {"C:/Users/ana\\mixed/seps.json", "seps.json", ".json"},
        {"C:report.pdf", "report.pdf", ".pdf"},
        {"\\\\server\\share\\dir\\file.png", "file.png", ".png"},
        {"\\\\server\\share", "", ""},
        {"/home/ana/folder/", "folder", ""},
        {"plain.css", "plain.css", ".css"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::baseName(c.path), c.name) << c.path;
        EXPECT_EQ(app::fileExtension(c.path), c.extension) << c.path;
    }
}

TEST(MediaTypes, builtInTableWithCaseFoldingAndFallback) {
    const app::MediaTypes table; // no system tables: the built-in entries only
    const struct {
        const char* extension;
        const char* offered;
    } cases[] = {
        {".pdf", "application/pdf"},
        {".PDF", "application/pdf"},
        {".css", "text/css"},
        {".Html", "text/html"},
        {".mjs", "text/javascript"},
        {".svg", "image/svg+xml"},
        {".gz", "application/octet-stream"},
        {".", "application/octet-stream"},
        {".profile", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    // offerType folds case before it looks and falls back to application/octet-stream, so an empty
    // extension or a lone dot still gets a type.
    for (const auto& c : cases)
        EXPECT_EQ(table.offerType(c.extension), c.offered) << c.extension;
    // lookup keeps the charset parameter that offerType leaves out: the same .css is plain
    // "text/css" above.
    EXPECT_EQ(table.lookup(".css"), "text/css; charset=utf-8");
}

TEST(MediaTypes, systemTablesAddAndOverrideWithTheirRules) {
    testsupport::TempDir dir;
    // Each line holds a weight, a type and a pattern. Two lines claim *.gz, and 50 beats 40.
    testsupport::writeFile(dir / "globs2", "# comment\n"
                                           "50:application/gzip:*.gz\n"
                                           "50:text/x-readme:README*\n"
                                           "40:application/x-other-gz:*.gz\n");
    // Here the type comes first and its extensions follow, and # starts a comment even after an
    // entry. A first word without a slash is no media type, so .bad stays unknown.
    testsupport::writeFile(dir / "mime.types", "# type ext...\n"
                                               "application/x-tar tar\n"
                                               "text/markdown md markdown\n"
                                               "text/plain js\n"
                                               "not-a-type bad\n"
                                               "image/x-custom png # overrides\n");
    // missing.types is never written: an absent table must not keep the others from loading.
    const app::MediaTypes table({dir / "globs2", dir / "mime.types", dir / "missing.types"});
    EXPECT_EQ(table.offerType(".gz"), "application/gzip") << "highest weight first";
    EXPECT_EQ(table.offerType(".TAR"), "application/x-tar");
    EXPECT_EQ(table.lookup(".md"), "text/markdown; charset=utf-8") << "text gets a charset";
    EXPECT_EQ(table.offerType(".js"), "text/javascript") << "text/plain for .js is ignored";
    EXPECT_EQ(table.offerType(".bad"), "application/octet-stream");
    EXPECT_EQ(table.offerType(".png"), "image/x-custom") << "the system overrides";
}

TEST(MediaTypes, foldsNonAsciiExtensionsByUnicodeRules) {
    EXPECT_EQ(app::foldExtension(".PDF"), ".pdf");
    EXPECT_EQ(app::foldExtension(".ÄÖÜ"), ".äöü");
    EXPECT_EQ(app::foldExtension(".ΣΑ"), ".σα");
    app::MediaTypes table;
    // Added in lower case and asked for in upper case, so the match depends on folding beyond
    // ASCII.
    table.addSystemEntry(".übung", "application/x-uebung");
    EXPECT_EQ(table.offerType(".ÜBUNG"), "application/x-uebung");
}

} // namespace
