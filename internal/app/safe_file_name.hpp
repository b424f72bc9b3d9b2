// A name offered by the peer, made safe to save under as one file name in a folder the user
// chose: it cannot reach another folder, name a device, or be refused by the file system.
// The peer may send any bytes, so nothing of the offer is trusted. Known limits: names that
// are legal but misleading (a right-to-left override, a leading dot that hides the file on
// Linux) are kept; the save dialog shows the name before anything is written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace app {

// Which system's rules the name must follow. Both exist on every build, so either can be
// checked anywhere; native is the rules of the system the program was built for.
enum class FileNameRules {
    posix,
    windows,
#ifdef _WIN32
    native = windows,
#else
    native = posix,
#endif
};

// The longest name kept, in bytes: the limit of Linux file systems, and in UTF-16 units
// never more than Windows' limit of 255.
inline constexpr std::size_t maxFileNameBytes = 255;

// Both rules: "/", the control characters 0x00-0x1F and 0x7F, and each byte that is not
// part of well-formed UTF-8 become "_"; "." and ".." are no names; the name is cut to
// maxFileNameBytes on a character boundary, keeping a short extension.
// Windows rules also: "\" and <>:"|?* become "_"; trailing dots and blanks go; a
// device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, with or without an
// extension, in any case) gets a "_" in front. What is left empty becomes "download".
std::string safeFileName(std::string_view offered, FileNameRules rules = FileNameRules::native);

} // namespace app
