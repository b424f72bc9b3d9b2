#include "platform/downloads_folder.hpp"
#include "platform/home_folder.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace fs = std::filesystem;

namespace {

// The XDG base directory rules ignore a relative XDG_CONFIG_HOME.
fs::path configFolder(const fs::path& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config && fs::path(config).is_absolute()) {
        return config;
    }
    return home.empty() ? fs::path() : home / ".config";
}

std::string_view skipBlanks(std::string_view text) {
    const auto start = text.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// The text between the double quotes at the start of `text`; none when they do not close.
// The file is shell code: inside double quotes a backslash keeps $ ` " \ as they are.
std::optional<std::string> quoted(std::string_view text) {
    if (!text.starts_with('"')) {
        return std::nullopt;
    }
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            return value;
        }
        if (c == '\\' && i + 1 < text.size() &&
            std::string_view("$`\"\\").find(text[i + 1]) != std::string_view::npos) {
            value += text[++i];
        } else {
            value += c;
        }
    }
    return std::nullopt;
}

// The folder a line XDG_DOWNLOAD_DIR="$HOME/Downloads" or XDG_DOWNLOAD_DIR="/absolute"
// names. xdg-user-dirs writes no other forms and its readers take none.
std::optional<fs::path> downloadsLine(std::string_view line, const fs::path& home) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    line = skipBlanks(line);
    if (!line.starts_with(key)) {
        return std::nullopt;
    }
    line = skipBlanks(line.substr(key.size()));
    if (!line.starts_with('=')) {
        return std::nullopt;
    }
    const auto value = quoted(skipBlanks(line.substr(1)));
    if (!value) {
        return std::nullopt;
    }
    constexpr std::string_view homeVariable = "$HOME";
    fs::path folder;
    if (value->starts_with(homeVariable) &&
        (value->size() == homeVariable.size() || (*value)[homeVariable.size()] == '/')) {
        if (home.empty()) {
            return std::nullopt;
        }
        folder = home.native() + value->substr(homeVariable.size());
    } else if (value->starts_with('/')) {
        folder = *value;
    } else {
        return std::nullopt;
    }
    folder = folder.lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) {
        folder = folder.parent_path(); // "$HOME/Downloads/" is "$HOME/Downloads"
    }
    return folder;
}

// Like the shell that the file is written for, the last assignment counts.
std::optional<fs::path> xdgDownloadsFolder(const fs::path& home) {
    const fs::path config = configFolder(home);
    if (config.empty()) {
        return std::nullopt;
    }
    std::ifstream file(config / "user-dirs.dirs");
    std::optional<fs::path> folder;
    for (std::string line; std::getline(file, line);) {
        if (auto named = downloadsLine(line, home)) {
            folder = std::move(named);
        }
    }
    return folder;
}

bool isFolder(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

} // namespace

std::filesystem::path downloadsFolder() {
    const fs::path home = homeFolder();
    if (auto named = xdgDownloadsFolder(home); named && isFolder(*named)) {
        return *named;
    }
    if (!home.empty() && isFolder(home / "Downloads")) {
        return home / "Downloads";
    }
    return {};
}

} // namespace platform
