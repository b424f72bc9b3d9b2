// Helpers of the window tests: a private Xvfb server, xdotool input, and screenshots
// read back as pixels. Every wait has a deadline; every process started here is ended
// by its owner.
#pragma once

#include "support/child_process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace xtest {

using Clock = std::chrono::steady_clock;
inline constexpr auto defaultWait = std::chrono::seconds(60);

struct Pixel {
    int r = 0, g = 0, b = 0;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    Pixel at(int x, int y) const {
        const auto i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    bool operator==(const Image&) const = default;
};

// A private X server on a display number of its own choosing.
class XServer {
public:
    // Null with a reason when Xvfb is missing or does not start.
    static std::unique_ptr<XServer> start(std::string& error);

    const std::string& display() const { return display_; } // ":N"
    std::vector<std::string> environment() const { return {"DISPLAY=" + display_}; }

    testsupport::ProgramRun xdotool(const std::vector<std::string>& args) const;

    // A screenshot of the whole screen (import -window root), saved as PNG under path and
    // read back. Retaken until two shots in a row agree, so a frame being drawn is not
    // caught halfway.
    std::optional<Image> screenshot(const std::filesystem::path& path) const;

    // Sends WM_DELETE_WINDOW, as a window manager's close button does.
    bool closeWindow(unsigned long window) const;

    XServer() = default; // use start()

private:
    std::unique_ptr<testsupport::ChildProcess> server_;
    std::string display_;
};

} // namespace xtest
