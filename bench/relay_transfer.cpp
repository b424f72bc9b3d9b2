/*
 * Plays both ends of a relay channel in one process, timing a file on its way from client a to
 * client b. Control messages are read one at a time through a check that throws on an unexpected
 * one, so the writes and reads must keep the protocol's order. The upload runs on the calling
 * thread and the download on a second one; the result and the record error they share are read
 * only after the join. Sealed transfers agree on keys before the offer, and downloaded pieces pass
 * through a record opener before they are saved.
 */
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

// unique_ptr skips the deleter for a null pointer, so a transfer that saves nothing closes
// nothing, while an open target is closed on a throw too.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Both ends of a channel agree on a session through the relay, as the desktop
// clients do on "Joined": commitments first, then the keys.
struct AgreedPair {
    std::unique_ptr<e2ee::Session> a, b;
};

AgreedPair agree(app::Client& a, app::Client& b, const std::string& id) {
    if (!a.announcesEndToEnd() || !b.announcesEndToEnd())
        throw std::runtime_error("the relay does not announce end-to-end encryption");
    std::error_code error;
    const auto aKeys = e2ee::KeyPair::generate(error);
    const auto bKeys = e2ee::KeyPair::generate(error);
    if (!aKeys || !bKeys)
        throw std::runtime_error("no key pair: " + error.message());
    a.WriteMessage(app::composeE2eCommit(id, aKeys->commitmentText()));
    b.WriteMessage(app::composeE2eCommit(id, bKeys->commitmentText()));
    // Each end holds the other's commitment before either key is written, so neither key can be
    // picked after seeing the other.
    const auto bCommit = app::e2eValue(expectMessage(a, "E2eCommit "));
    const auto aCommit = app::e2eValue(expectMessage(b, "E2eCommit "));
    a.WriteMessage(app::composeE2eKey(id, aKeys->publicKeyText()));
    b.WriteMessage(app::composeE2eKey(id, bKeys->publicKeyText()));
    const auto bKey = app::e2eValue(expectMessage(a, "E2eKey "));
    const auto aKey = app::e2eValue(expectMessage(b, "E2eKey "));
    AgreedPair p{aKeys->agree(id, bCommit, bKey, error), bKeys->agree(id, aCommit, aKey, error)};
    // Two sessions alone do not prove agreement; equal safety codes show that both ends arrived at
    // the same one.
    if (!p.a || !p.b || p.a->safetyCode() != p.b->safetyCode())
        throw std::runtime_error("the key agreement failed: " + error.message());
    return p;
}

} // namespace

std::string expectMessage(app::Client& c, const std::string& prefix) {
    auto r = c.ReadMessage();
    // rfind from position 0 matches only at the start, so "Created x" passes for "Created ".
    // Nothing is skipped: a message out of turn throws, and the payload is returned with its
    // prefix for the parsers.
    if (r.error || r.payload.rfind(prefix, 0) != 0)
        throw std::runtime_error("expected " + prefix + ", got " + r.payload);
    return r.payload;
}

void makeFile(const std::filesystem::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> piece(kMiB / 8);
    // The seed is fixed, so equal sizes give equal files, and nonzero, because xorshift never
    // leaves zero. It carries on from piece to piece, so the pieces differ.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < size;) {
        for (auto& v : piece) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        // Cuts the last piece: 2.5 MiB goes out as 1, 1 and 0.5 MiB. A size of 0 skips the loop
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
    // The PIN reaches A with the join request; B, just asked for it, sends it back through the
    // relay.
    auto ask = app::parseAskJoin(expectMessage(*a, "AskJoin "));
    b->WriteMessage(app::composePin(id, ask->pin));
    expectMessage(*a, "Joined");
    expectMessage(*b, "Joined");

    auto size = std::filesystem::file_size(file);
    std::optional<AgreedPair> agreed;
    std::optional<e2ee::SealedOffer> sealed;
    if (settings.sealed) {
        agreed = agree(*a, *b, id);
        std::error_code error;
        sealed = agreed->a->sealOffer(size, "application/octet-stream", "bench.bin", error);
        if (!sealed)
            throw std::runtime_error("cannot seal the offer: " + error.message());
        // The sealed offer travels in the ordinary metadata fields: the ciphertext's size as the
        // size, and the sealed text as the name, which B opens below.
        a->WriteMessage(app::composeFileMetadata(id, static_cast<std::int64_t>(sealed->cipherSize),
                                                 "application/octet-stream", sealed->sealedName));
    } else {
        a->WriteMessage(app::composeFileMetadata(id, static_cast<std::int64_t>(size),
                                                 "application/octet-stream", "bench.bin"));
    }
    auto offer = app::parseMetadata(expectMessage(*b, "Metadata "));
    std::unique_ptr<std::FILE, FileCloser> target;
    if (!settings.saveTo.empty()) {
        target.reset(std::fopen(settings.saveTo.c_str(), "wb"));
        if (!target)
            throw std::runtime_error("cannot write " + settings.saveTo.string());
    }
    const auto save = [&](std::string_view piece) {
        // Without a target each piece counts as saved; with one, a short write returns false.
        return !target || std::fwrite(piece.data(), 1, piece.size(), target.get()) == piece.size();
    };
    // Sealed, B opens the offer and then each record before anything is saved; its
    // digest is of the plaintext, beside the download as the window computes it.
    std::optional<e2ee::RecordOpener> opener;
    std::optional<app::Sha256Thread> plainDigest;
    std::uint64_t plainBytes = 0;
    app::DownloadOptions downloadOptions = settings.download;
    if (sealed) {
        std::error_code error;
        const auto opened = agreed->b->openOffer(offer->fileName, error);
        if (!opened || opened->size != size)
            throw std::runtime_error("cannot open the offer: " + error.message());
        if (downloadOptions.sha256)
            plainDigest.emplace();
        // The download sees only ciphertext, so its own digest is switched off in favour of
        // plainDigest, and its size limits are those of the ciphertext.
        downloadOptions.sha256 = false;
        downloadOptions.maxBytes = downloadOptions.expectedBytes = opened->cipherSize;
        opener.emplace(opened->fileKey, opened->size, [&](std::string_view plain) {
            if (plainDigest)
                plainDigest->update(plain);
            plainBytes += plain.size();
            return save(plain);
        });
    }
    std::error_code openError;
    // The clock starts just before the acceptance, leaving connecting, key agreement and the offer
    // out of the measured time.
    auto start = Clock::now();
    b->WriteMessage(app::composeFileAccepted(id));
    app::DownloadResult received;
    // The download needs its own thread because SendTheFile occupies this one, and the two have to
    // overlap.
    std::thread download([&] {
        received = app::download(
            app::downloadUrl(endpoint, offer->key, offer->fileName),
            [&](std::string_view piece) {
                if (!opener)
                    return save(piece);
                openError = opener->open(piece);
                return !openError;
            },
            downloadOptions);
        // Finishing only after a good download keeps an error from open() from being overwritten.
        if (opener && received.ok())
            openError = opener->finish();
    });
    expectMessage(*a, "Accepted");
    const auto sent = sealed ? a->SendTheFile(file.string(), id, settings.upload,
                                              app::SealedUpload{sealed->fileKey, size})
                             : a->SendTheFile(file.string(), id, settings.upload);
    // received and openError are written without a lock on the other thread; the join makes them
    // readable here.
    download.join();
    // Flushing before the clock stops counts the bytes still in the stdio buffer and brings out a
    // late write error.
    if (target && std::fflush(target.get()) != 0)
        throw std::runtime_error("cannot write " + settings.saveTo.string());
    if (openError)
        throw std::runtime_error("the records did not open: " + openError.message());
    if (sealed) {
        // Puts the plaintext count in place of the download's own, so that the check against the
        // file's size below compares like with like.
        received.bytesWritten = plainBytes;
        if (plainDigest)
            received.sha256 = plainDigest->finishHex();
    }
    TransferResult r{std::chrono::duration<double>(Clock::now() - start).count(),
                     received.bytesWritten, sent.sha256, received.sha256};
    if (!sent.complete || !received.ok() || received.bytesWritten != size)
        throw std::runtime_error("relay transfer failed: " + received.failure.message());
    a->Close();
    b->Close();
    return r;
}

} // namespace benchsupport
