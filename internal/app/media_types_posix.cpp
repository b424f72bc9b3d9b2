// The system's media types on Linux: the shared MIME database's globs and mime.types,
// read once, on top of the built-in table.
#include "app/media_types.hpp"

namespace app {

const MediaTypes& MediaTypes::system() {
    static const MediaTypes table({"/usr/share/mime/globs2", "/etc/mime.types"});
    return table;
}

} // namespace app
