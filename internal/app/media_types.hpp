// Media types by file-name extension: 16 built-in entries, to which the
// system's own tables add and which they override. On Windows that is the
// registry's classes root; elsewhere the shared MIME-info globs and
// /etc/mime.types, where present. The process-wide table is built once, at its
// first use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace app {

class MediaTypes {
public:
    // The built-in entries plus the tables in the given files: files named
    // "globs2" or "globs" are read as shared MIME-info globs, any other as a
    // mime.types file; missing files are skipped. Later files override earlier.
    explicit MediaTypes(const std::vector<std::filesystem::path>& systemTables = {});

    // The table of this system, built at the first call.
    static const MediaTypes& system();

    // The media type to offer for an extension (dot included): the entry cut
    // before its first ";", or "application/octet-stream" when there is none.
    std::string offerType(std::string_view extension) const;

    // The raw entry, or empty: exact spelling first, then the lower-cased form.
    std::string lookup(std::string_view extension) const;

    // Adds an entry the way a system table does: values that do not parse as a
    // media type are ignored, "text/plain" for ".js" is ignored, and a text type
    // with no charset gets "; charset=utf-8".
    void addSystemEntry(std::string_view extension, std::string_view value);

private:
    void put(std::string_view extension, std::string value);
    void readMimeTypes(const std::filesystem::path& file);
    void readGlobs(const std::filesystem::path& file);

    std::unordered_map<std::string, std::string> exact_;
    std::unordered_map<std::string, std::string> lower_;
};

// Lower case for extension lookups: ASCII letters only, unless a byte of 0x80
// or above is present, when the whole text is lower-cased by Unicode rules.
std::string foldExtension(std::string_view extension);

} // namespace app
