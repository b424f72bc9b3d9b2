/*
 * Resolves the paths of the regular and bold font files once per process and hands out a reference
 * to the cached pair. On Windows it probes two fixed names in the font folder; elsewhere each
 * weight is a separate fontconfig query. The two faces are looked up independently, so one path
 * can be empty while the other is set.
 */
#include "toolkit/detail/fonts.hpp"

#ifdef _WIN32
#include <cstdlib>
#include <filesystem>
#else
#include <fontconfig/fontconfig.h>
#include <memory>
#endif

namespace toolkit::detail {

namespace {

#ifdef _WIN32
FontFiles lookUp() {
    const char* windir = std::getenv("WINDIR");
    const std::filesystem::path fonts =
        std::filesystem::path(windir ? windir : "C:\\Windows") / "Fonts";
    auto existing = [](const std::filesystem::path& path) {
        // With an error code exists() does not throw on a failed query; such a path counts as
        // missing.
        std::error_code ec;
        return std::filesystem::exists(path, ec) ? path.string() : std::string();
    };
    return {existing(fonts / "segoeui.ttf"), existing(fonts / "segoeuib.ttf")};
}
#else
struct ConfigDeleter {
    void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
struct PatternDeleter {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};

std::string match(FcConfig* config, int weight) {
    std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("DejaVu Sans"));
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, weight);
    FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    // Both substitutions must come before FcFontMatch, which expects a pattern already completed
    // by the configuration's rules and the defaults.
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcPattern, PatternDeleter> found(FcFontMatch(config, pattern.get(), &result));
    FcChar8* file = nullptr;
    if (!found || FcPatternGetString(found.get(), FC_FILE, 0, &file) != FcResultMatch || !file) {
        return {};
    }
    // The pattern owns this text, so it is copied into the returned string before found is
    // destroyed.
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
#endif

} // namespace

const FontFiles& fontFiles() {
    static const FontFiles files = lookUp();
    return files;
}

} // namespace toolkit::detail
