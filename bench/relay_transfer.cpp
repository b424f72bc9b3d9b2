#include "relay_transfer.hpp"

#include "app/protocol.hpp"
#include "app/sha256.hpp"
#include "app/url.hpp"
#include "e2ee/key_agreement.hpp"
#include "e2ee/records.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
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
    if (r.error || r.payload.rfind(prefix, 0) != 0)
        throw std::runtime_error("expected " + prefix + ", got " + r.payload);
    return r.payload;
}

void makeFile(const std::filesystem::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> piece(kMiB / 8);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < size;) {
        for (auto& v : piece) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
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
    b->WriteMessage(app::composePin(id, ask->pin));
    expectMessage(*a, "Joined");
    expectMessage(*b, "Joined");

    auto size = std::filesystem::file_size(file);
    std::unique_ptr<e2ee::Session> sender, receiver;
    std::optional<e2ee::SealedOffer> sealed;
    if (settings.sealed) {
        std::error_code error;
        auto aKeys = e2ee::KeyPair::generate(error);
        auto bKeys = e2ee::KeyPair::generate(error);
        if (!aKeys || !bKeys)
            throw std::runtime_error("cannot make keys: " + error.message());
        sender = aKeys->agree(id, bKeys->commitmentText(), bKeys->publicKeyText(), error);
        receiver = bKeys->agree(id, aKeys->commitmentText(), aKeys->publicKeyText(), error);
        if (sender)
            sealed = sender->sealOffer(size, "application/octet-stream", "bench.bin", error);
        if (!sealed)
            throw std::runtime_error("cannot seal the offer: " + error.message());
        a->WriteMessage(app::composeFileMetadata(id, static_cast<std::int64_t>(sealed->cipherSize),
                                                 "application/octet-stream", sealed->sealedName));
    } else {
        a->WriteMessage(app::composeFileMetadata(id, static_cast<std::int64_t>(size),
                                                 "application/octet-stream", "bench.bin"));
    }
    auto offer = app::parseMetadata(expectMessage(*b, "Metadata "));
    std::optional<e2ee::OpenedOffer> opened;
    if (settings.sealed) {
        std::error_code error;
        opened = receiver->openOffer(offer->fileName, error);
        if (!opened)
            throw std::runtime_error("cannot open the offer: " + error.message());
    }
    std::unique_ptr<std::FILE, FileCloser> target;
    if (!settings.saveTo.empty()) {
        target.reset(std::fopen(settings.saveTo.c_str(), "wb"));
        if (!target)
            throw std::runtime_error("cannot write " + settings.saveTo.string());
    }
    auto start = Clock::now();
    b->WriteMessage(app::composeFileAccepted(id));
    app::DownloadResult received;
    std::error_code openError;
    std::thread download([&] {
        auto save = [&](std::string_view piece) {
            return !target ||
                   std::fwrite(piece.data(), 1, piece.size(), target.get()) == piece.size();
        };
        if (!opened) {
            received = app::download(app::downloadUrl(endpoint, offer->key, offer->fileName), save,
                                     settings.download);
            return;
        }
        // As the window does: the plaintext's digest, the records opened before saving.
        auto options = settings.download;
        options.sha256 = false;
        options.maxBytes = options.expectedBytes = opened->cipherSize;
        std::optional<app::Sha256Thread> digest;
        if (settings.download.sha256)
            digest.emplace();
        std::uint64_t plainBytes = 0;
        e2ee::RecordOpener opener(opened->fileKey, opened->size, [&](std::string_view plain) {
            if (digest)
                digest->update(plain);
            plainBytes += plain.size();
            return save(plain);
        });
        received = app::download(
            app::downloadUrl(endpoint, offer->key, offer->fileName),
            [&](std::string_view piece) { return !(openError = opener.open(piece)); }, options);
        if (!openError && received.ok())
            openError = opener.finish();
        received.bytesWritten = plainBytes;
        if (digest)
            received.sha256 = digest->finishHex();
    });
    expectMessage(*a, "Accepted");
    const auto sent =
        sealed ? a->SendTheFile(file.string(), id, settings.upload, {sealed->fileKey, size})
               : a->SendTheFile(file.string(), id, settings.upload);
    download.join();
    if (openError)
        throw std::runtime_error("the records did not open: " + openError.message());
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
