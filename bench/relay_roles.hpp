// The two ends of a transfer through ferrovane-relay, each run in a process of
// its own (the benchmark starts itself again with a role), so that the CPU time
// of the uploader and of the downloader can be told apart. A role speaks with
// the benchmark in lines on its standard input and output; the lines of the
// exchange start with '@', anything else it prints is to be skipped:
//
//   uploader   -> "@created <channel ID>"   (the ID goes to the downloader)
//   downloader <- "@join <channel ID>"
//   uploader   -> "@pin <PIN>"              (the PIN goes to the downloader)
//   downloader <- "@pin <PIN>"
//   downloader -> "@accepting"              (just before it accepts the offer)
//   uploader   -> "@sent <SHA-256 or ->"
//   downloader -> "@received <bytes> <SHA-256 or ->"
//   uploader   <- "@done"                   (then it leaves the channel)
//
// Each ends with status 0 when its part went through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace benchsupport {

// Creates a channel, offers `file` to whoever joins, uploads it.
int runUploader(const std::string& endpoint, const std::filesystem::path& file, bool sha256);

// Joins the channel, accepts the offer, downloads it with libcurl and throws
// the bytes away; fails unless exactly `size` bytes arrive.
int runDownloader(const std::string& endpoint, std::uint64_t size, bool sha256);

// The role that the benchmark's own command line names: "--role upload
// ENDPOINT FILE DIGEST" or "--role download ENDPOINT SIZE DIGEST" (DIGEST:
// "sha256" or "-"); throws std::invalid_argument for anything else.
int runRole(const std::vector<std::string>& args);

} // namespace benchsupport
