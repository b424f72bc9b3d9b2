/*
 * Drives one whole transfer with two clients in this process: `a` creates the channel and uploads,
 * `b` joins with the PIN and downloads. Control messages follow a strict order, each step waiting
 * in expectMessage for the reply the next one needs, while the file's bytes come in on a second
 * thread. Only the stretch from the acceptance to the flushed target is timed.
 */
#include "relay_transfer.hpp"

#include "app/protocol.hpp"
#include "app/url.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace benchsupport {

namespace {

using Clock = std::chrono::steady_clock;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

std::string expectMessage(app::Client& c, const std::string& prefix) {
    auto r = c.ReadMessage();
    // rfind from position 0 tests the start alone. A message of another kind is not skipped but
    // ends the transfer, so callers must expect replies in the exact order they arrive.
    if (r.error || r.payload.rfind(prefix, 0) != 0)
        throw std::runtime_error("expected " + prefix + ", got " + r.payload);
    return r.payload;
}

void makeFile(const std::filesystem::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> piece(kMiB / 8);
    // The seed is fixed, so every run writes the same bytes. It must not be zero: xorshift would
    // then yield zeros for ever.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < size;) {
        for (auto& v : piece) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        // The last piece may be short: 2.5 MiB goes out as 1, 1 and 0.5 MiB. Size 0 skips the loop
        // and leaves an empty file.
        auto n = std::min<std::uint64_t>(kMiB, size - done);
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

TransferResult transferThroughRelay(const std::string& endpoint, const std::filesystem::path& file,
                                    const TransferSettings& settings) {
    auto a = app::NewClient(app::endpointUrl(endpoint));
    auto b = app::NewClient(app::endpointUrl(endpoint));
    if (a->InitWebSocket() || b->InitWebSocket())
        throw std::runtime_error("cannot connect to the relay");
    a->WriteMessage(app::composeCreateShortId());
    auto id = app::createdChannelId(expectMessage(*a, "Created "));
    b->WriteMessage(app::composeJoinId(id));
    expectMessage(*b, "AskPin");
    auto ask = app::parseAskJoin(expectMessage(*a, "AskJoin "));
    // `b` answers with the PIN that `a` was told, standing in for the user who would type it.
    b->WriteMessage(app::composePin(id, ask->pin));
    expectMessage(*a, "Joined");
    expectMessage(*b, "Joined");

    auto size = std::filesystem::file_size(file);
    a->WriteMessage(app::composeFileMetadata(id, static_cast<std::int64_t>(size),
                                             "application/octet-stream", "bench.bin"));
    auto offer = app::parseMetadata(expectMessage(*b, "Metadata "));
    std::unique_ptr<std::FILE, FileCloser> target;
    if (!settings.saveTo.empty()) {
        target.reset(std::fopen(settings.saveTo.c_str(), "wb"));
        if (!target)
            throw std::runtime_error("cannot write " + settings.saveTo.string());
    }
    // The clock starts before the acceptance is sent, so joining and opening the target cost
    // nothing in the result.
    auto start = Clock::now();
    b->WriteMessage(app::composeFileAccepted(id));
    app::DownloadResult received;
    // The upload below occupies this thread, so the download needs its own. `received` belongs to
    // that thread until the join.
    std::thread download([&] {
        received = app::download(
            app::downloadUrl(endpoint, offer->key, offer->fileName),
            [&](std::string_view piece) {
                // Without a target the piece is dropped and counts as written.
                return !target ||
                       std::fwrite(piece.data(), 1, piece.size(), target.get()) == piece.size();
            },
            settings.download);
    });
    expectMessage(*a, "Accepted");
    const auto sent = a->SendTheFile(file.string(), id, settings.upload);
    download.join();
    // fwrite may still hold bytes in its buffer; flushing here brings out a late write error and
    // keeps that work inside the measured time.
    if (target && std::fflush(target.get()) != 0)
        throw std::runtime_error("cannot write " + settings.saveTo.string());
    TransferResult r{std::chrono::duration<double>(Clock::now() - start).count(),
                     received.bytesWritten, sent.sha256, received.sha256};
    if (!sent.complete || !received.ok() || received.bytesWritten != size)
        throw std::runtime_error("relay transfer failed: " + received.failure.message());
    a->Close();
    b->Close();
    return r;
}

} // namespace benchsupport
