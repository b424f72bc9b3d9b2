/*
 * Asks fontconfig which files hold the regular and bold faces, reads both whole into memory and
 * hands out views of the bytes. fontData drives it: lookUp loads a configuration and calls match
 * for each weight, then readAll turns each path into bytes. A failed step gives an empty path or
 * empty bytes, so the caller sees an empty span instead of an error.
 */
#include "toolkit/draw/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace toolkit::detail {

namespace {

struct FontFiles {
    std::string regular;
    std::string bold;
};

struct ConfigDeleter {
    void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
struct PatternDeleter {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};

// FcFontMatch picks the closest font, not strictly the named family, and needs both substitutions
// done on the pattern first.
std::string match(FcConfig* config, int weight) {
    std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("DejaVu Sans"));
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, weight);
    FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcPattern, PatternDeleter> found(FcFontMatch(config, pattern.get(), &result));
    FcChar8* file = nullptr;
    if (!found || FcPatternGetString(found.get(), FC_FILE, 0, &file) != FcResultMatch || !file) {
        return {};
    }
    // The string belongs to the found pattern, so it is copied into the result before that pattern
    // is destroyed.
    return reinterpret_cast<const char*>(file);
}

FontFiles lookUp() {
    // A private configuration, destroyed afterwards: the process keeps no fontconfig state.
    std::unique_ptr<FcConfig, ConfigDeleter> config(FcInitLoadConfigAndFonts());
    if (!config) {
        return {};
    }
    return {match(config.get(), FC_WEIGHT_REGULAR), match(config.get(), FC_WEIGHT_BOLD)};
}
std::vector<std::byte> readAll(const std::string& path) {
    std::vector<std::byte> bytes;
    if (path.empty()) {
        return bytes;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return bytes;
    }
    // A file that did not open leaves no characters, and the empty range gives empty bytes.
    const auto* first = reinterpret_cast<const std::byte*>(chars.data());
    bytes.assign(first, first + chars.size());
    return bytes;
}

} // namespace

// The statics initialise in this order because the spans in data point into the two vectors, which
// must stay unchanged.
const FontData& fontData() {
    static const FontFiles files = lookUp();
    static const std::vector<std::byte> regular = readAll(files.regular);
    static const std::vector<std::byte> bold = readAll(files.bold);
    static const FontData data{regular, bold};
    return data;
}

} // namespace toolkit::detail
