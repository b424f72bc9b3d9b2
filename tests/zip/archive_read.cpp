#include "archive_read.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

namespace ziptest {

std::string readAll(const zip::Plan& plan, std::error_code& error) {
    zip::ArchiveReader reader(plan);
    std::string all;
    // An odd buffer size, so that records and members straddle the reads.
    std::vector<char> buffer(1000);
    for (;;) {
        const std::size_t n = reader.read(buffer.data(), buffer.size(), error);
        if (n == 0) {
            return all;
        }
        all.append(buffer.data(), n);
    }
}

std::uint64_t readToFile(const zip::Plan& plan, const std::filesystem::path& path,
                         std::error_code& error) {
    zip::ArchiveReader reader(plan);
    std::fstream out(path, std::ios::binary | std::ios::out | std::ios::trunc);
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t n = reader.read(buffer.data(), buffer.size(), error);
        if (n == 0) {
            break;
        }
        const bool zeros = std::all_of(buffer.begin(), buffer.begin() + std::ptrdiff_t(n),
                                       [](char c) { return c == 0; });
        if (zeros) {
            out.seekp(std::streamoff(n), std::ios::cur);
        } else {
            out.write(buffer.data(), std::streamsize(n));
        }
        total += n;
    }
    out.close();
    // A hole at the end is only a position: the length makes it part of the file.
    std::error_code ignored;
    std::filesystem::resize_file(path, total, ignored);
    return total;
}

} // namespace ziptest
