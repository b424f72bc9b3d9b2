// The C library's fortified fread is an inline definition that would clash with ours.
#undef _FORTIFY_SOURCE

#include "support/file_faults.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

namespace testsupport {

namespace {

struct Target {
    std::mutex mutex;
    bool armed = false;
    dev_t device = 0;
    ino_t inode = 0;
    FailCount* count = nullptr;
};

Target& target() {
    static Target t;
    return t;
}

// Spares the other files of the program a look at their device and inode.
std::atomic<bool> anyArmed{false};

bool failsNow(std::FILE* stream) {
    if (!anyArmed.load())
        return false;
    struct stat st {};
    if (::fstat(::fileno(stream), &st) != 0)
        return false;
    auto& t = target();
    std::lock_guard lock(t.mutex);
    return t.armed && st.st_dev == t.device && st.st_ino == t.inode && t.count->fail();
}

// What the C library records when the system call under a read or write fails.
std::size_t failed(std::FILE* stream) {
    ::flockfile(stream);
    stream->_flags |= _IO_ERR_SEEN;
    ::funlockfile(stream);
    if (!std::ferror(stream))
        std::abort(); // this C library keeps its error indicator elsewhere
    errno = EIO;
    return 0;
}

template <typename Function> Function next(const char* name) {
    void* function = ::dlsym(RTLD_NEXT, name);
    if (!function)
        std::abort();
    return reinterpret_cast<Function>(function);
}

using Transfer = std::size_t (*)(void*, std::size_t, std::size_t, std::FILE*);
using ConstTransfer = std::size_t (*)(const void*, std::size_t, std::size_t, std::FILE*);

} // namespace

FileFaults::FileFaults(const std::filesystem::path& file, FailCount& count) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        throw std::runtime_error("no file to fail: " + file.string());
    auto& t = target();
    std::lock_guard lock(t.mutex);
    if (t.armed)
        throw std::logic_error("one FileFaults at a time");
    t.armed = true;
    t.device = st.st_dev;
    t.inode = st.st_ino;
    t.count = &count;
    anyArmed = true;
}

FileFaults::~FileFaults() {
    auto& t = target();
    std::lock_guard lock(t.mutex);
    t.armed = false;
    t.count = nullptr;
    anyArmed = false;
}

} // namespace testsupport

extern "C" std::size_t fread(void* data, std::size_t size, std::size_t count, std::FILE* stream) {
    static const auto real = testsupport::next<testsupport::Transfer>("fread");
    if (testsupport::failsNow(stream))
        return testsupport::failed(stream);
    return real(data, size, count, stream);
}

extern "C" std::size_t fwrite(const void* data, std::size_t size, std::size_t count,
                              std::FILE* stream) {
    static const auto real = testsupport::next<testsupport::ConstTransfer>("fwrite");
    if (testsupport::failsNow(stream))
        return testsupport::failed(stream);
    return real(data, size, count, stream);
}
