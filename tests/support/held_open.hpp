// Windows only: another program holding a file open for a while, as a virus scanner, the
// search indexer or a sync client does with a file just written: without
// FILE_SHARE_DELETE, so that the file cannot be replaced or removed meanwhile (Wine
// refuses a rename onto any file held open, with access denied). A thread of its own
// closes it after the given time; the object waits for that when it goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>
#include <windows.h>

namespace testsupport {

class HeldOpen {
public:
    HeldOpen(const std::filesystem::path& path, std::chrono::milliseconds hold)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
        if (handle_ != INVALID_HANDLE_VALUE)
            releaser_ = std::thread([handle = handle_, hold] {
                std::this_thread::sleep_for(hold);
                CloseHandle(handle);
            });
    }
    ~HeldOpen() {
        if (releaser_.joinable())
            releaser_.join();
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
    std::thread releaser_;
};

} // namespace testsupport
