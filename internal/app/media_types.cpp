/*
 * Builds a table from file-name extension to media type and answers lookups in it. The constructor
 * stores the built-in entries first and then reads each file in the given order, so a later put()
 * replaces an earlier one. Lines from those files pass through addSystemEntry(), which checks and
 * completes the type before put() stores it. put() writes two maps, one keyed by the extension as
 * spelled and one by its folded form. lookup() tries them in that order, and offerType() trims its
 * answer.
 */
#include "app/media_types.hpp"

#include "httptext/header_syntax.hpp"
#include "platform/lower_case.hpp"

#include <fstream>
#include <sstream>

namespace app {
namespace {

// These go straight to put() without the checks of addSystemEntry(), so each text type has to
// spell out its own charset here.
constexpr std::pair<const char*, const char*> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// MIME's token (RFC 2045, 5.1), as system tables write media types: HTTP's token
// characters and the braces, which only HTTP counts as delimiters.
bool isToken(std::string_view s) {
    // An empty part is no token, which is what rejects "/html" and "text/" in parsesAsMediaType().
    if (s.empty())
        return false;
    for (char c : s)
        if (!httptext::isTokenChar(c) && c != '{' && c != '}')
            return false;
    return true;
}

// type "/" subtype, then parameters each after a ";" as name=value.
bool parsesAsMediaType(std::string_view value, bool& hasCharset) {
    hasCharset = false;
    const auto semicolon = value.find(';');
    const auto main = httptext::trimWhitespace(value.substr(0, semicolon));
    const auto slash = main.find('/');
    if (slash == std::string_view::npos || !isToken(main.substr(0, slash)) ||
        !isToken(main.substr(slash + 1)))
        return false;
    std::string_view rest = semicolon == std::string_view::npos ? "" : value.substr(semicolon + 1);
    // Stops once only blanks are left, so a trailing ";" is accepted. An empty parameter before
    // another one is not: in "a/b;;c=d" the first piece has no "=" and the value is refused.
    while (!httptext::trimWhitespace(rest).empty()) {
        const auto next = rest.find(';');
        const auto param = httptext::trimWhitespace(rest.substr(0, next));
        const auto eq = param.find('=');
        if (eq == std::string_view::npos ||
            !isToken(httptext::trimWhitespace(param.substr(0, eq))) ||
            httptext::trimWhitespace(param.substr(eq + 1)).empty())
            return false;
        // Parameter names are compared without regard to case, so "Charset=" counts too and
        // addSystemEntry() adds no second one.
        if (foldExtension(httptext::trimWhitespace(param.substr(0, eq))) == "charset")
            hasCharset = true;
        rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    }
    return true;
}

// Sets `ok` to false and returns nothing on a stray continuation byte, a sequence cut short by the
// end of the text, or a wrong byte inside one. The caller must test `ok`, as an empty text also
// gives an empty result.
std::u32string decodeUtf8(std::string_view s, bool& ok) {
    std::u32string out;
    ok = true;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the length; 0 marks a byte that cannot start a
        // sequence.
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            ok = false;
            return {};
        }
        // The mask strips the length bits. For C3 89, `len` is 2 and the mask 0x1F, leaving 3; the
        // loop then makes 3 * 64 + 9 = 201, U+00C9.
        char32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (int k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) {
                ok = false;
                return {};
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Picks the shortest form for the code point, with six bits in each byte after the first. U+00E9
// becomes C3 A9.
void encodeUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

std::string foldExtension(std::string_view extension) {
    bool wide = false;
    for (char c : extension)
        wide |= static_cast<unsigned char>(c) >= 0x80;
    // Text that is not valid UTF-8 falls through to the ASCII loop below, which leaves its high
    // bytes as they are.
    if (wide) {
        bool ok = false;
        const auto points = decodeUtf8(extension, ok);
        if (ok) {
            std::string out;
            for (char32_t cp : points)
                encodeUtf8(platform::lowerCase(cp), out);
            return out;
        }
    }
    std::string out(extension);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

MediaTypes::MediaTypes(const std::vector<std::filesystem::path>& systemTables) {
    for (const auto& [ext, type] : kBuiltIn)
        put(ext, type);
    for (const auto& file : systemTables) {
        const auto name = file.filename().string();
        if (name == "globs2" || name == "globs")
            readGlobs(file);
        else
            readMimeTypes(file);
    }
}

// Spellings that differ only in case keep separate entries in exact_ but share one in lower_,
// where the last one stored wins.
void MediaTypes::put(std::string_view extension, std::string value) {
    exact_[std::string(extension)] = value;
    lower_[foldExtension(extension)] = std::move(value);
}

void MediaTypes::addSystemEntry(std::string_view extension, std::string_view value) {
    // A lone "." or a name without its dot could not be a useful key.
    if (extension.size() < 2 || extension.front() != '.')
        return;
    // Trimmed first, because the comparisons and the prefix test below look at exact bytes.
    value = httptext::trimWhitespace(value);
    if (extension == ".js" && (value == "text/plain" || value == "text/plain; charset=utf-8"))
        return;
    bool hasCharset = false;
    if (!parsesAsMediaType(value, hasCharset))
        return;
    std::string entry(value);
    // For example, "text/csv" is stored as "text/csv; charset=utf-8", while a type that names its
    // charset stays as written.
    if (entry.rfind("text/", 0) == 0 && !hasCharset)
        entry += "; charset=utf-8";
    put(extension, std::move(entry));
}

void MediaTypes::readMimeTypes(const std::filesystem::path& file) {
    // "type/subtype ext ext ..." per line; "#" starts a comment.
    std::ifstream in(file);
    // If the file could not be opened, the first getline() fails and the table stays unchanged.
    std::string line;
    while (std::getline(in, line)) {
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        std::string type, ext;
        if (!(words >> type))
            continue;
        // Extensions stand here without a dot, so one is put in front: "text/html html htm" adds
        // ".html" and ".htm". A type with no extension adds nothing.
        while (words >> ext)
            addSystemEntry("." + ext, type);
    }
}

void MediaTypes::readGlobs(const std::filesystem::path& file) {
    // globs2: "weight:type:glob[:flags]"; globs: "type:glob". Only "*.ext" globs
    // name an extension. Higher weights come first in globs2, so the first
    // entry for an extension is kept.
    std::ifstream in(file);
    std::string line;
    // Local to this call, so it settles duplicates within one file only; entries from a file read
    // later still override.
    std::unordered_map<std::string, bool> seen;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#')
            continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            const auto colon = line.find(':', start);
            // At the last field `colon` is npos and the count becomes huge, which substr() cuts to
            // the end of the line.
            fields.push_back(line.substr(start, colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        // The leading weight moves the other fields by one: "50:text/html:*.html" has its type at
        // index 1 and its glob at index 2.
        const bool weighted = file.filename() == "globs2";
        if (fields.size() < (weighted ? 3u : 2u))
            continue;
        const std::string& type = fields[weighted ? 1 : 0];
        const std::string& glob = fields[weighted ? 2 : 1];
        // A further wildcard, as in "*.[ch]", names no single extension, so the line is skipped.
        if (glob.size() < 3 || glob.compare(0, 2, "*.") != 0 ||
            glob.find_first_of("*?[", 2) != std::string::npos)
            continue;
        // Drops only the "*", so the key keeps its dot.
        const std::string ext = glob.substr(1);
        if (seen[ext])
            continue;
        // Marked before addSystemEntry() judges the type, so a refused first entry still keeps
        // later lines for the same extension out.
        seen[ext] = true;
        addSystemEntry(ext, type);
    }
}

std::string MediaTypes::lookup(std::string_view extension) const {
    if (extension.empty())
        return {};
    // The exact spelling goes first so that entries differing only in case stay distinct.
    if (auto it = exact_.find(std::string(extension)); it != exact_.end())
        return it->second;
    if (auto it = lower_.find(foldExtension(extension)); it != lower_.end())
        return it->second;
    return {};
}

std::string MediaTypes::offerType(std::string_view extension) const {
    const std::string entry = lookup(extension);
    if (entry.empty())
        return "application/octet-stream";
    // Without a ";" find() gives npos and the entry is returned whole.
    return entry.substr(0, entry.find(';'));
}

} // namespace app
