/*
 * Builds the chain one folder a round until its path is over 300 native characters, and keeps both
 * ends of it: names() lists the deepest folder, the destructor removes the topmost with all below
 * it.
 */
#include "support/long_folder.hpp"

#include "platform/long_path.hpp"
#include "platform/utf8_path.hpp"

#include <stdexcept>

namespace testsupport {

LongFolder::LongFolder(const std::filesystem::path& base) {
    static const char* const names[] = {
        "Gr\xc3\xbc\xc3\x9f"
        "e aus K\xc3\xb6ln \xe2\x80\x93 caf\xc3\xa9 d\xc3\xa9j\xc3\xa0 vu",
        "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80 "
        "\xd0\xb4\xd0\xbb\xd0\xb8\xd0\xbd\xd0\xbd\xd0\xb0\xd1\x8f "
        "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0",
        "\xe4\xb8\xad\xe6\x96\x87\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xb9 "
        "\xe9\x95\xbf\xe8\xb7\xaf\xe5\xbe\x84",
    };
    auto folder = base;
    for (int round = 0; folder.native().size() <= 300; ++round) {
        folder /=
            platform::pathFromUtf8(std::string(names[round % 3]) + " " + std::to_string(round) +
                                   " with some more words to make it long");
        // Set before the folder is made, so that the clean-up below has a path even when the first
        // one fails; `base` itself stays.
        if (top_.empty())
            top_ = folder;
        std::error_code ec;
        // create_directory takes the long form (it goes straight to the system).
        std::filesystem::create_directory(platform::longPath(folder), ec);
        if (ec) {
            // No destructor runs for an object whose constructor throws, so the folders made so
            // far must go here.
            removeTree(top_);
            throw std::runtime_error("cannot make " + platform::utf8(folder) + ": " + ec.message());
        }
    }
    deepest_ = folder;
}

LongFolder::~LongFolder() {
    removeTree(top_);
}

std::vector<std::string> LongFolder::names() const {
    return namesInFolder(deepest_);
}

} // namespace testsupport
