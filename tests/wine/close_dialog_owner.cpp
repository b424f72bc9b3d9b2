// close_dialog_owner TITLE: asks the one top-level window titled TITLE that a modal dialog
// holds disabled to close, with the WM_CLOSE that Task Manager's "End task" sends. A
// close button does nothing there (a disabled window takes no input, and Wine drops the
// window manager's close request for it), so this is the way a window goes while one of
// the system's file dialogs is open over it. Runs in the Wine session of the program.
// Exit status 0: asked; 3: no such window was disabled (no modal dialog held it).
#include <cstdio>
#include <string>
#include <vector>
#include <windows.h>

namespace {

struct Search {
    std::wstring title;
    std::vector<HWND> disabled;
};

BOOL CALLBACK visit(HWND window, LPARAM context) {
    auto& search = *reinterpret_cast<Search*>(context);
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    if (search.title == title && IsWindowVisible(window) && !IsWindowEnabled(window)) {
        search.disabled.push_back(window);
    }
    return TRUE;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: close_dialog_owner TITLE\n");
        return 2;
    }
    Search search{argv[1], {}};
    EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
    if (search.disabled.size() != 1) {
        std::fprintf(stderr, "close_dialog_owner: %zu disabled windows so titled\n",
                     search.disabled.size());
        return 3;
    }
    return PostMessageW(search.disabled.front(), WM_CLOSE, 0, 0) ? 0 : 1;
}
