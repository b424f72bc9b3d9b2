// Failed reads and writes of one file, for fault-injection loops (fail_count.hpp),
// with the code under test unchanged. A test program that uses this gets fread and
// fwrite of its own (file_faults.cpp), which pass everything on to the C library's
// except while a FileFaults is armed: then each fread or fwrite of a stream open on
// its file counts as one operation of the FailCount, and one that is to fail fails
// as a failing disk would make it: nothing is read or written, the stream's error
// indicator is set, errno is EIO. (The C library's own buffering is untouched, so a
// write fails at the call, not when the buffer would have gone out.)
#pragma once

#include "support/fail_count.hpp"

#include <filesystem>

namespace testsupport {

class FileFaults {
public:
    // `file` must exist: it is known by its device and inode, so every stream open
    // on it counts, by whatever name. One FileFaults at a time.
    FileFaults(const std::filesystem::path& file, FailCount& count);
    ~FileFaults();
    FileFaults(const FileFaults&) = delete;
    FileFaults& operator=(const FileFaults&) = delete;
};

} // namespace testsupport
