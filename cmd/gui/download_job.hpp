// The download of the peer's offer into the chosen file, run on the Downloads thread.
// One attempt normally; when its connection breaks mid-file on a relay that resumes,
// the temporary file is kept and later attempts ask for the rest (a few, with a pause
// before each), while the channel and its offer stay the same. One SHA-256 spans every
// attempt, so the digest shown is the whole file's. A download that cannot go on fails
// as a single attempt would: the temporary file goes and the place keeps what it had.
#pragma once

#include "e2ee/session.hpp"
#include "handler_context.hpp"
#include "toolkit/file_writer.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace gui {

struct DownloadJob {
    std::shared_ptr<toolkit::FileWriter> target;
    std::string url;
    std::string name; // the offered name, for the success dialog
    std::uint64_t maxBytes = 0;
    std::uint64_t shownBytes = 0; // its size in texts until an answer gives the exact one
    std::optional<e2ee::OpenedOffer> sealed; // the records' key and the real size
    HandlerContext context;

    void operator()(const std::atomic<bool>& cancel) const;
};

} // namespace gui
