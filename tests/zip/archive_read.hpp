// Reading a whole planned archive, for the tests: into memory, or into a file whose
// runs of zeros are left as holes so that a 4 GiB member costs no disk.
#pragma once

#include "zip/archive.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace ziptest {

// The whole archive in memory (small archives only); `error` set on failure.
std::string readAll(const zip::Plan& plan, std::error_code& error);

// The archive into `path`; the number of bytes the reader gave.
std::uint64_t readToFile(const zip::Plan& plan, const std::filesystem::path& path,
                         std::error_code& error);

} // namespace ziptest
