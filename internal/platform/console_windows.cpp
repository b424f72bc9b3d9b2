#include "platform/console.hpp"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform {

namespace {

// A handle that the parent gave us: a file, a pipe, a console, the NUL device. A GUI
// program started with nothing redirected has none.
bool usable(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void toConsole(std::FILE* stream, DWORD which) {
    if (!std::freopen("CONOUT$", "w", stream))
        return;
    // Keep the Win32 view in step with the C one, for any library that asks for it.
    const auto handle = _get_osfhandle(_fileno(stream));
    if (handle != -1)
        SetStdHandle(which, reinterpret_cast<HANDLE>(handle));
}

// The lines go out as they are, each ending in "\n" as on every other system: whatever
// reads a log or a pipe gets the same bytes, and a console shows them alike.
void binaryLines() {
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

} // namespace

void useParentConsole() {
    const bool output = usable(STD_OUTPUT_HANDLE);
    const bool errors = usable(STD_ERROR_HANDLE);
    // Redirected, or started with a console of its own: both stay as they are. Else,
    // started from a console: write there. Double-clicked: there is none to attach to,
    // and the lines go nowhere, as for any Windows GUI program. Access denied means a
    // console is attached already (Wine gives a GUI program its parent's).
    if (!(output && errors) &&
        (AttachConsole(ATTACH_PARENT_PROCESS) || GetLastError() == ERROR_ACCESS_DENIED)) {
        if (!output)
            toConsole(stdout, STD_OUTPUT_HANDLE);
        if (!errors)
            toConsole(stderr, STD_ERROR_HANDLE);
    }
    binaryLines();
}

} // namespace platform
