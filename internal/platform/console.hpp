// Where a windowed program's console lines go. On Windows the client is a GUI program, so
// a double click opens no console window; but started from a console (cmd.exe,
// PowerShell) its lines should still show there, and output that whoever started it
// redirected to a file or a pipe must keep going there. Lines end in "\n" alone, as on
// every other system. Elsewhere the standard streams are already right and this does
// nothing.
//
// Limits: cmd.exe does not wait for a GUI program, so its lines may come after the next
// prompt; standard input is left as it is. Wine's C runtime will not reopen a stream that
// started without a handle, so there the lines of a program started with none are lost;
// Wine's own cmd passes its console on, where they show.
#pragma once

namespace platform {

// Call first thing in main, before anything is written to stdout or stderr.
void useParentConsole();

} // namespace platform
