// Record benchmark (prints figures; not a test): how fast one core seals and opens a
// file's records, apart from any network or disk, next to the SHA-256 that both
// windows compute over the same plaintext anyway. The keys come from a real key
// agreement and a sealed offer, as a transfer gets them. The sealer is fed in the
// pieces the uploader reads (32 KiB), the opener in the pieces a download hands on
// (16 KiB, libcurl's usual write size), so that the record gathering is measured too.
//
// Run a Release build: bench/record_throughput [MiB per run, default 512] [runs, default 5].
// Rates are plaintext MiB per second of the thread's own CPU time (per core), and
// of wall time; on an idle machine the two agree.
#include "app/sha256.hpp"
#include "e2ee/key_agreement.hpp"
#include "e2ee/records.hpp"
#include "sample_stats.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::size_t kUploadPiece = 32768;
constexpr std::size_t kDownloadPiece = 16384;

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Timing {
    double cpu = 0, wall = 0;
};

template <typename Step> Timing timed(Step&& step) {
    const double cpu = threadCpuSeconds(), wall = wallSeconds();
    step();
    return {threadCpuSeconds() - cpu, wallSeconds() - wall};
}

// Both ends of an agreed channel and one offer from A to B: the file key as the
// sender holds it and as the receiver opened it.
struct OfferKeys {
    e2ee::FileKey sender, receiver;
    std::uint64_t cipherSize = 0;
};

OfferKeys agreedOffer(std::uint64_t size) {
    std::error_code error;
    const auto aKeys = e2ee::KeyPair::generate(error);
    const auto bKeys = e2ee::KeyPair::generate(error);
    if (!aKeys || !bKeys)
        throw std::runtime_error("no key pair: " + error.message());
    const auto a = aKeys->agree("bench", bKeys->commitmentText(), bKeys->publicKeyText(), error);
    const auto b = bKeys->agree("bench", aKeys->commitmentText(), aKeys->publicKeyText(), error);
    if (!a || !b)
        throw std::runtime_error("no agreement: " + error.message());
    const auto sealed = a->sealOffer(size, "application/octet-stream", "bench.bin", error);
    if (!sealed)
        throw std::runtime_error("cannot seal the offer: " + error.message());
    const auto opened = b->openOffer(sealed->sealedName, error);
    if (!opened)
        throw std::runtime_error("cannot open the offer: " + error.message());
    return {sealed->fileKey, opened->fileKey, sealed->cipherSize};
}

std::string pseudoRandom(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return bytes;
}

// The plaintext of a run is one buffer fed again and again: the figures are of the
// crypto, not of memory bandwidth for a fresh gigabyte.
constexpr std::size_t kSourceBytes = 8 << 20;

// Seals the whole plaintext; `sink` gets the cipher bytes of each piece fed, from a
// buffer used again for the next piece, as the uploader's block is.
template <typename Sink>
void sealAll(const e2ee::FileKey& key, const std::string& source, std::uint64_t size, Sink&& sink) {
    e2ee::RecordSealer sealer(key, size);
    std::string out;
    out.reserve(2 * e2ee::kRecordPlainBytes);
    for (std::uint64_t done = 0; done < size;) {
        const auto at = static_cast<std::size_t>(done % kSourceBytes);
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>({kUploadPiece, size - done, kSourceBytes - at}));
        out.clear();
        if (sealer.seal(std::string_view(source).substr(at, n), out))
            throw std::runtime_error("sealing failed");
        sink(out);
        done += n;
    }
    out.clear();
    if (sealer.finish(out))
        throw std::runtime_error("sealing did not end as announced");
    sink(out);
}

std::uint64_t openAll(const OfferKeys& keys, const std::string& cipher, std::uint64_t size) {
    std::uint64_t opened = 0;
    e2ee::RecordOpener opener(keys.receiver, size, [&opened](std::string_view plain) {
        opened += plain.size();
        return true;
    });
    for (std::size_t at = 0; at < cipher.size(); at += kDownloadPiece)
        if (opener.open(std::string_view(cipher).substr(at, kDownloadPiece)))
            throw std::runtime_error("opening failed");
    if (opener.finish())
        throw std::runtime_error("the stream did not end as sealed");
    return opened;
}

void digestAll(const std::string& source, std::uint64_t size) {
    app::Sha256 digest;
    for (std::uint64_t done = 0; done < size;) {
        const auto at = static_cast<std::size_t>(done % kSourceBytes);
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>({kUploadPiece, size - done, kSourceBytes - at}));
        digest.update(std::string_view(source).substr(at, n));
        done += n;
    }
    if (digest.finishHex().size() != 64)
        throw std::runtime_error("no digest");
}

void printRow(const char* what, const std::vector<double>& perCore,
              const std::vector<double>& wall) {
    const auto core = benchsupport::spreadOf(perCore);
    std::printf("%-34s %7.0f (%4.0f-%4.0f)   %7.0f\n", what, core.median, core.min, core.max,
                benchsupport::spreadOf(wall).median);
}

} // namespace

int main(int argc, char** argv) try {
    const std::uint64_t sizeMiB = argc > 1 ? std::stoull(argv[1]) : 512;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
    const std::uint64_t size = sizeMiB * (1u << 20);
    const std::string source = pseudoRandom(kSourceBytes);
    std::printf("record_throughput: %llu MiB per run, %d runs, one thread, %u cores\n\n",
                static_cast<unsigned long long>(sizeMiB), runs,
                std::thread::hardware_concurrency());

    std::vector<double> sealCore, sealWall, openCore, openWall, shaCore, shaWall;
    const auto rate = [size](double seconds) { return static_cast<double>(size) / kMiB / seconds; };
    for (int run = 0; run < runs; ++run) {
        const auto keys = agreedOffer(size);
        std::uint64_t sealedBytes = 0;
        const auto seal = timed([&] {
            sealAll(keys.sender, source, size,
                    [&](const std::string& c) { sealedBytes += c.size(); });
        });
        if (sealedBytes != keys.cipherSize)
            throw std::runtime_error("the sealer gave another cipher size");
        // The stream to open, made outside the timing.
        std::string cipher;
        cipher.reserve(static_cast<std::size_t>(keys.cipherSize));
        sealAll(keys.sender, source, size, [&](const std::string& c) { cipher += c; });
        std::uint64_t opened = 0;
        const auto open = timed([&] { opened = openAll(keys, cipher, size); });
        if (opened != size)
            throw std::runtime_error("the opener handed on another size");
        const auto sha = timed([&] { digestAll(source, size); });
        sealCore.push_back(rate(seal.cpu));
        sealWall.push_back(rate(seal.wall));
        openCore.push_back(rate(open.cpu));
        openWall.push_back(rate(open.wall));
        shaCore.push_back(rate(sha.cpu));
        shaWall.push_back(rate(sha.wall));
        std::fprintf(stderr, "run %d: seal %.0f, open %.0f, SHA-256 %.0f MiB/s per core\n", run + 1,
                     sealCore.back(), openCore.back(), shaCore.back());
    }
    std::printf("%-34s %-21s %s\n", "", "MiB/s per core", "MiB/s wall");
    std::printf("%-34s %-21s %s\n", "", "median (min-max)", "median");
    printRow("RecordSealer (32 KiB pieces)", sealCore, sealWall);
    printRow("RecordOpener (16 KiB pieces)", openCore, openWall);
    printRow("SHA-256, for comparison", shaCore, shaWall);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "record_throughput: %s\n", e.what());
    return 1;
}
